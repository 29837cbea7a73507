// The orderly quit: end of input, polls every 0.1 s for at most 5 s, then one stop request.
#include "tests/support/shell_fixture.h"

namespace pellix::testing {
namespace {

class ShutdownTest : public ShellTest {
 protected:
  void SetUp() override {
    launch();
    becomeReady();
  }
  // The virtual time at which the reply came, measured from now.
  Duration quitAndWaitForReply(Duration limit = 10s) {
    const Duration start = sim.scheduler.elapsed();
    sim.application.chooseMenuItem("Quit Pellix");
    while (!sim.application.terminated() && sim.scheduler.elapsed() - start < limit) {
      run();
      if (sim.application.terminated()) break;
      sim.scheduler.advanceBy(1ms);
    }
    return sim.scheduler.elapsed() - start;
  }
  static long count(const host::sim::EventLog& events, const std::string& e) {
    return std::count(events.begin(), events.end(), e);
  }
};

TEST_F(ShutdownTest, AChildThatExitsSoonAfterItsInputClosesIsNotStopped) {
  sim.child().behaviour.exitAfterInputClosed = 300ms;
  const Duration took = quitAndWaitForReply();
  // The first poll after the exit replies: polls run at 0, 100, 200, 300 (the exit comes first at 300).
  EXPECT_EQ(took, 300ms);
  EXPECT_THAT(sim.takeEvents(), ElementsAre("terminate", "input.write closed", "reply later", "child exited 0",
                                            "output.read handler removed", "reply yes"));
  EXPECT_EQ(app->exitStatus(), 0);
}

TEST_F(ShutdownTest, AChildThatExitsBetweenPollsIsSeenAtTheNextPoll) {
  sim.child().behaviour.exitAfterInputClosed = 250ms;
  EXPECT_EQ(quitAndWaitForReply(), 300ms);
  EXPECT_EQ(count(sim.takeEvents(), "stop request"), 0);
}

TEST_F(ShutdownTest, AChildThatIgnoresTheEndOfInputIsStoppedOnceAfterFiveSeconds) {
  sim.child().behaviour.exitAfterInputClosed.reset();
  sim.child().behaviour.exitAfterStopRequest.reset();  // and the stop request too: the shell still ends
  sim.application.chooseMenuItem("Quit Pellix");
  run();
  std::size_t polls = 1;  // the first one ran at once
  while (!sim.application.terminated()) {
    ASSERT_EQ(sim.scheduler.nextDelay(), 100ms) << "a poll every 0.1 s, nothing else";
    sim.scheduler.advanceBy(100ms);
    ++polls;
    ASSERT_LE(polls, 60u);
  }
  EXPECT_EQ(sim.scheduler.elapsed() % 1s, 0ms);
  EXPECT_EQ(polls, 51u);  // at 0 s, then every 0.1 s up to the deadline at 5 s
  const auto events = sim.takeEvents();
  EXPECT_EQ(count(events, "stop request"), 1);
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[events.size() - 2], "stop request");
  EXPECT_EQ(events.back(), "reply yes");
  EXPECT_EQ(sim.scheduler.pendingCount(), 0u);
}

// The deadline is counted on the monotonic clock: a wall clock set back (a time sync after a resume) must
// not stretch the quit, nor one set forward cut the server's time short.
struct WallClockStep {
  const char* name;
  Duration at;  // after the quit was asked
  Duration step;
  friend void PrintTo(const WallClockStep& s, std::ostream* os) { *os << s.name; }
};

class WallClockStepTest : public ShutdownTest, public ::testing::WithParamInterface<WallClockStep> {};

TEST_P(WallClockStepTest, TheStopRequestComesAtFiveSecondsOfMonotonicTime) {
  sim.child().behaviour.exitAfterInputClosed.reset();
  const Duration start = sim.scheduler.elapsed();
  sim.scheduler.at(GetParam().at, [this] { sim.scheduler.stepWallClock(GetParam().step); });
  sim.application.chooseMenuItem("Quit Pellix");
  // Task by task, so the time of each event is exact.
  while (count(sim.log, "stop request") == 0) {
    run();
    if (count(sim.log, "stop request") != 0) break;
    const std::optional<Duration> next = sim.scheduler.nextDelay();
    ASSERT_TRUE(next.has_value()) << "the quit stopped before the stop request";
    sim.scheduler.advanceBy(*next);
    ASSERT_LE(sim.scheduler.elapsed() - start, 10s);
  }
  EXPECT_EQ(sim.scheduler.elapsed() - start, 5s);
  EXPECT_EQ(count(sim.log, "stop request"), 1);
}

INSTANTIATE_TEST_SUITE_P(Steps, WallClockStepTest,
                         ::testing::Values(WallClockStep{"BackOneHourBeforeTheFirstPoll", 0ms, -1h},
                                           WallClockStep{"ForwardOneHourBeforeTheFirstPoll", 0ms, 1h},
                                           WallClockStep{"BackOneHourBetweenPolls", 2050ms, -1h},
                                           WallClockStep{"ForwardOneHourBetweenPolls", 2050ms, 1h}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ShutdownTest, NoAlertDuringAQuitAndFurtherRequestsWaitForTheReply) {
  sim.child().behaviour.exitAfterInputClosed = 150ms;
  sim.application.chooseMenuItem("Quit Pellix");
  sim.application.chooseMenuItem("Quit Pellix");
  quitAndWaitForReply();
  const auto events = sim.takeEvents();
  EXPECT_EQ(count(events, kAlert), 0);
  EXPECT_EQ(count(events, "terminate ignored"), 2);
  EXPECT_EQ(count(events, "reply yes"), 1);
}

TEST_F(ShutdownTest, LinkForwardingGoesOnDuringTheWait) {
  sim.child().behaviour.exitAfterInputClosed = 1s;
  sim.application.openUrls({"pellix://a", "pellix://b"});
  run();
  sim.application.chooseMenuItem("Quit Pellix");
  sim.http.answer(0, 204);
  run();
  EXPECT_EQ(sim.http.sent.size(), 2u);
}

TEST(ShutdownWithoutChild, TheAnswerIsNowAndNothingChanges) {
  struct Case {
    const char* name;
    std::function<void(host::sim::SimHost&)> arrange;
  };
  const std::vector<Case> cases = {
      {"launch failed", [](auto& s) { s.child().failLaunch = true; }},
      {"child gone", [](auto&) {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host::sim::SimHost s;
    auto shell = std::make_shared<PellixApp>(s.host());
    s.application.setDelegate(shell);
    c.arrange(s);
    s.application.finishLaunching();
    if (s.child().isRunning()) {
      s.child().exit(0);  // the unexpected exit: alert, then the request it makes is answered now
      s.scheduler.runUntilIdle();
    }
    const auto events = s.takeEvents();
    EXPECT_EQ(events.back(), "reply now");
    EXPECT_TRUE(s.application.terminated());
    EXPECT_FALSE(s.inputPipe().writeEnd().closed());
    EXPECT_EQ(shell->applicationShouldTerminate(), host::TerminateReply::kNow);
    EXPECT_FALSE(s.inputPipe().writeEnd().closed());
  }
}

}  // namespace
}  // namespace pellix::testing
