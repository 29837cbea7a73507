// The orderly quit: end of input, polls every 0.1 s for at most 5 s, then one stop request to what
// remains of the server's tree, and a kill of whatever is still there 2 s later.
#include <optional>
#include <utility>
#include <vector>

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

// Each event of the simulated platform with the virtual time it came at.
using Timeline = std::vector<std::pair<Duration, std::string>>;

// Runs the timeline task by task, so each event's time is exact, from now until the application has
// ended or `limit` has passed; times are measured from now.
Timeline record(host::sim::SimHost& sim, Duration limit = 20s) {
  Timeline timeline;
  const Duration start = sim.scheduler.elapsed();
  const auto collect = [&] {
    for (std::string& event : sim.takeEvents()) timeline.emplace_back(sim.scheduler.elapsed() - start, event);
  };
  collect();
  while (!sim.application.terminated()) {
    sim.scheduler.runUntilIdle();
    collect();
    const std::optional<Duration> next = sim.scheduler.nextDelay();
    if (sim.application.terminated() || !next || sim.scheduler.elapsed() - start + *next > limit) break;
    sim.scheduler.advanceBy(*next);
    collect();
  }
  return timeline;
}

// When `event` came each time.
std::vector<Duration> timesOf(const Timeline& timeline, const std::string& event) {
  std::vector<Duration> times;
  for (const auto& [at, e] : timeline) {
    if (e == event) times.push_back(at);
  }
  return times;
}

using Times = std::vector<Duration>;

TEST_F(ShutdownTest, AChildThatExitsSoonAfterItsInputClosesIsNotStopped) {
  sim.child().behaviour.exitAfterInputClosed = 300ms;
  const Duration took = quitAndWaitForReply();
  // The first poll after the exit replies: polls run at 0, 100, 200, 300 (the exit comes first at 300).
  EXPECT_EQ(took, 300ms);
  EXPECT_THAT(sim.takeEvents(), ElementsAre("terminate", "input.write closed", "reply later", "child exited 0",
                                            "output.read handler removed", "reply yes"));
  EXPECT_EQ(app->exitStatus(), 0);
}

TEST_F(ShutdownTest, AChildThatExitsBetweenPollsEndsTheQuitWhenItExits) {
  sim.child().behaviour.exitAfterInputClosed = 250ms;
  // The exit itself moves the quit on; the poll due at 300 ms finds nothing left to do.
  EXPECT_EQ(quitAndWaitForReply(), 250ms);
  EXPECT_EQ(count(sim.takeEvents(), "stop request"), 0);
  sim.scheduler.advanceBy(1s);
  EXPECT_THAT(sim.takeEvents(), ElementsAre());
  EXPECT_EQ(sim.scheduler.pendingCount(), 0u);
}

TEST_F(ShutdownTest, AChildThatIgnoresTheEndOfInputIsStoppedOnceAfterFiveSecondsAndKilledTwoSecondsLater) {
  sim.child().behaviour.exitAfterInputClosed.reset();
  sim.child().behaviour.exitAfterStopRequest.reset();  // and the stop request too: the shell still ends
  sim.application.chooseMenuItem("Quit Pellix");
  run();
  std::size_t polls = 1;  // the first one ran at once
  while (!sim.application.terminated()) {
    ASSERT_EQ(sim.scheduler.nextDelay(), 100ms) << "a poll every 0.1 s, nothing else";
    sim.scheduler.advanceBy(100ms);
    ++polls;
    ASSERT_LE(polls, 100u);
  }
  EXPECT_EQ(sim.scheduler.elapsed() % 1s, 0ms);
  // At 0 s, then every 0.1 s up to the deadline at 5 s; then every 0.1 s of the 2 s grace.
  EXPECT_EQ(polls, 71u);
  const auto events = sim.takeEvents();
  EXPECT_EQ(count(events, "stop request"), 1);
  EXPECT_EQ(count(events, "kill"), 1);
  ASSERT_GE(events.size(), 5u);
  EXPECT_THAT(std::vector<std::string>(events.end() - 5, events.end()),
              ElementsAre("stop request", "kill", "child exited -9", "output.read handler removed", "reply yes"));
  EXPECT_EQ(sim.scheduler.pendingCount(), 0u);
}

// What remains of the server's tree at each step decides what comes next: a tree gone by the next poll
// after the stop request is not killed; one that remains 2 s after it is killed, once, and the reply follows.
struct TreeCase {
  const char* name;
  std::function<void(host::sim::SimChildProcess&)> arrange;
  Times stopRequest;
  Times kill;
  Duration reply;
  friend void PrintTo(const TreeCase& c, std::ostream* os) { *os << c.name; }
};

class TreeEndTest : public ShutdownTest, public ::testing::WithParamInterface<TreeCase> {};

TEST_P(TreeEndTest, StopRequestKillAndReplyComeAtTheirTimes) {
  GetParam().arrange(sim.child());
  sim.application.chooseMenuItem("Quit Pellix");
  const Timeline timeline = record(sim);
  ASSERT_TRUE(sim.application.terminated());
  EXPECT_EQ(timesOf(timeline, "stop request"), GetParam().stopRequest);
  EXPECT_EQ(timesOf(timeline, "kill"), GetParam().kill);
  EXPECT_EQ(timesOf(timeline, "reply yes"), Times{GetParam().reply});
  // A poll already posted when the server's exit ended the quit early runs, does nothing and posts no other.
  sim.scheduler.advanceBy(1s);
  EXPECT_THAT(sim.takeEvents(), ElementsAre());
  EXPECT_EQ(sim.scheduler.pendingCount(), 0u) << "nothing polls after the reply";
  EXPECT_EQ(app->exitStatus(), 0);
}

INSTANTIATE_TEST_SUITE_P(Trees, TreeEndTest,
                         ::testing::Values(TreeCase{"ServerLeavesAtTheEndOfInput",
                                                    [](auto& c) { c.behaviour.exitAfterInputClosed = 300ms; },
                                                    {},
                                                    {},
                                                    300ms},
                                           TreeCase{"ServerDeafToTheEndOfInputLeavesAtTheStopRequest",
                                                    [](auto& c) { c.behaviour.exitAfterInputClosed.reset(); },
                                                    {5s},
                                                    {},
                                                    5s},
                                           TreeCase{"ServerDeafToBoth",
                                                    [](auto& c) {
                                                      c.behaviour.exitAfterInputClosed.reset();
                                                      c.behaviour.exitAfterStopRequest.reset();
                                                    },
                                                    {5s},
                                                    {7s},
                                                    7s},
                                           TreeCase{"ServerLeavesHelpersLeaveAtTheStopRequest",
                                                    [](auto& c) {
                                                      c.behaviour.exitAfterInputClosed = 300ms;
                                                      c.startHelpers(2);
                                                    },
                                                    {300ms},
                                                    {},
                                                    400ms},
                                           TreeCase{"ServerLeavesHelpersIgnoreTheStopRequest",
                                                    [](auto& c) {
                                                      c.behaviour.exitAfterInputClosed = 300ms;
                                                      c.behaviour.helpersExitAfterStopRequest.reset();
                                                      c.startHelpers(2);
                                                    },
                                                    {300ms},
                                                    {2300ms},
                                                    2300ms},
                                           TreeCase{"HelpersEndWithTheServer",
                                                    [](auto& c) {
                                                      c.behaviour.exitAfterInputClosed.reset();
                                                      c.behaviour.helpersExitAfterStopRequest.reset();
                                                      c.behaviour.helpersEndWithChild = true;
                                                      c.startHelpers(1);
                                                    },
                                                    {5s},
                                                    {},
                                                    5s},
                                           TreeCase{"ServerLeavesAtTheStopRequestHelpersIgnoreIt",
                                                    [](auto& c) {
                                                      c.behaviour.exitAfterInputClosed.reset();
                                                      c.behaviour.helpersExitAfterStopRequest.reset();
                                                      c.startHelpers(1);
                                                    },
                                                    {5s},
                                                    {7s},
                                                    7s},
                                           TreeCase{"AHelperSurvivesTheKill",
                                                    [](auto& c) {
                                                      c.behaviour.exitAfterInputClosed = 300ms;
                                                      c.behaviour.helpersExitAfterStopRequest.reset();
                                                      c.behaviour.helpersSurviveKill = true;
                                                      c.startHelpers(1);
                                                    },
                                                    {300ms},
                                                    {2300ms},
                                                    3300ms}),
                         [](const auto& info) { return std::string(info.param.name); });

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

// A link request in flight is dropped at quit, never waited for: even when the server never answers it,
// the reply comes at the pace of the drain, not at the request's 20 s time-out.
struct InFlightAtQuit {
  const char* name;
  std::optional<Duration> exitAfterInputClosed;  // no value: the server ignores the end of its input
  Duration reply;                                // when the reply comes, from the quit
  friend void PrintTo(const InFlightAtQuit& c, std::ostream* os) { *os << c.name; }
};

class QuitWithALinkInFlightTest : public ShutdownTest, public ::testing::WithParamInterface<InFlightAtQuit> {};

TEST_P(QuitWithALinkInFlightTest, TheReplyComesAtTheDrainsPace) {
  sim.application.openUrls({"pellix://never/answered"});
  run();
  ASSERT_EQ(sim.http.inFlight(), 1u);
  sim.child().behaviour.exitAfterInputClosed = GetParam().exitAfterInputClosed;
  EXPECT_EQ(quitAndWaitForReply(30s), GetParam().reply);
  EXPECT_TRUE(sim.application.terminated());
  EXPECT_EQ(sim.http.inFlight(), 1u) << "the request was still unanswered when the shell let go";
  EXPECT_EQ(app->exitStatus(), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, QuitWithALinkInFlightTest,
                         ::testing::Values(InFlightAtQuit{"ServerLeavesAtOnce", 0ms, 0ms},
                                           InFlightAtQuit{"ServerLeavesAfter250ms", 250ms, 250ms},
                                           // The stop request at 5 s; the reply as soon as the server it
                                           // ended is gone.
                                           InFlightAtQuit{"ServerIgnoresTheEndOfInput", std::nullopt, 5s}),
                         [](const auto& info) { return std::string(info.param.name); });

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

// After a startup failure the server is gone, but helpers it started may live on. They get the stop
// request at once and, if they stay, the kill 2 s later, before the application ends: the answer to the
// termination request is then later instead of now.
TEST(ShutdownAfterStartupFailure, HelpersTheServerLeftAreEndedBeforeTheApplicationEnds) {
  struct Case {
    const char* name;
    bool helpersIgnoreTheStopRequest;
    Times kill;
    Duration reply;
  };
  const Case cases[] = {
      {"helpers leave at the stop request", false, {}, 100ms},
      {"helpers ignore the stop request", true, {2s}, 2s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host::sim::SimHost s;
    auto shell = std::make_shared<PellixApp>(s.host());
    s.application.setDelegate(shell);
    s.application.finishLaunching();
    s.scheduler.runUntilIdle();
    if (c.helpersIgnoreTheStopRequest) s.child().behaviour.helpersExitAfterStopRequest.reset();
    s.child().startHelpers(2);
    s.takeEvents();

    s.child().exit(1);  // unexpectedly, before readiness
    const Timeline timeline = record(s);
    ASSERT_TRUE(s.application.terminated());
    EXPECT_EQ(timesOf(timeline, kAlert), Times{0ms});
    EXPECT_EQ(timesOf(timeline, "reply later"), Times{0ms});
    EXPECT_EQ(timesOf(timeline, "stop request"), Times{0ms});
    EXPECT_EQ(timesOf(timeline, "kill"), c.kill);
    EXPECT_EQ(timesOf(timeline, "reply yes"), Times{c.reply});
    EXPECT_EQ(timesOf(timeline, "reply now"), Times{});
    EXPECT_EQ(s.child().helpers(), 0);
    std::vector<std::string> order;
    for (const auto& [at, event] : timeline) {
      if (event == kAlert || event == "stop request" || event == "reply yes") order.push_back(event);
    }
    EXPECT_THAT(order, ElementsAre(kAlert, "stop request", "reply yes"));
    EXPECT_EQ(shell->exitStatus(), 1);
  }
}

}  // namespace
}  // namespace pellix::testing
