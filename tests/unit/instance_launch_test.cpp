// The launch protocol ("am I the instance, or do I hand my work over and wait?", and --quit) against the
// races of one instance per session, row by row, on the simulated host's virtual clock. Each row starts the
// launches of `pellix` it names at set times; the first launch finds nothing running and becomes the
// instance. Every instance quits like the real one: it gives the channel up (or keeps refusing on it), gives
// its lock back after its server's drain, and its process ends a moment after that.

#include "host/shared/instance_launch.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/sim/sim_launch.h"
#include "host/sim/sim_launch_ports.h"

namespace pellix::host::sim {
namespace {

using namespace std::chrono_literals;

struct LaunchAt {
  Duration at;
  std::vector<std::string> arguments;
};

struct Outcome {
  std::optional<int> status;  // none: it runs as the instance at the end of the row
  Duration returnedFrom{0};   // with a status: it returned in [returnedFrom, returnedBy]
  Duration returnedBy{0};
  std::string error;  // a part of its standard error; empty: nothing there
};

struct RaceRow {
  const char* race;
  std::vector<LaunchAt> launches;
  std::vector<Outcome> outcomes;                 // per launch, in order
  std::vector<std::vector<std::string>> work;    // what each instance was handed, in the order they ran
  std::vector<Duration> stopRequests = {};       // SIGTERM to the instance that runs then
  std::optional<Duration> crash = std::nullopt;  // the instance that runs then ends at once
  SimInstanceBehaviour behaviour = {};
  Duration delivery{0};
  // The instance that runs at the first time is stopped (SIGSTOP) and goes on (SIGCONT) at the second.
  std::optional<std::pair<Duration, Duration>> stopped = std::nullopt;
};

// Quits take 1.5 s of drain, as a server finishing its work, and each shell's process ends 0.2 s after it
// gave its lock back (closing its other files), so a launch that took over the lock too early shows.
SimInstanceBehaviour slowToLeave(SimInstanceBehaviour behaviour = {}) {
  behaviour.drain = 1500ms;
  behaviour.lockToEnd = 200ms;
  return behaviour;
}

SimInstanceBehaviour servingWhileQuitting() {
  SimInstanceBehaviour behaviour = slowToLeave();
  behaviour.servesWhileQuitting = true;
  return behaviour;
}

SimInstanceBehaviour startingFor(Duration duration) {
  SimInstanceBehaviour behaviour = slowToLeave();
  behaviour.servesAfter = duration;
  return behaviour;
}

SimInstanceBehaviour showingTheAlertFor(Duration duration) {
  SimInstanceBehaviour behaviour = slowToLeave();
  behaviour.alertFor = duration;
  return behaviour;
}

SimInstanceBehaviour neverEnding() {
  SimInstanceBehaviour behaviour = slowToLeave();
  behaviour.endsOnQuit = false;
  return behaviour;
}

Outcome runs() { return Outcome{}; }
Outcome returns(int status, Duration at, std::string error = {}) { return Outcome{status, at, at, std::move(error)}; }
Outcome within(int status, Duration from, Duration to) { return Outcome{status, from, to, {}}; }

const std::string kLink = "pellix://after/quit?x=1";
const std::string kOther = "quorvane://other/2";
// 1000 ms stop request + 1500 ms drain + 200 ms until the process has ended.
constexpr Duration kOldEnded = 2700ms;

const RaceRow kRaces[] = {
    {"two launches at the same moment: one instance, the other hands its links over",
     {{0ms, {kLink, kOther}}, {0ms, {"pellix://second/1", "pellix://second/2"}}},
     {runs(), returns(0, 0ms)},
     {{kLink, kOther, "pellix://second/1", "pellix://second/2"}}},
    {"a launch between the lock and the channel (the instance is starting) waits and hands over",
     {{0ms, {}}, {100ms, {kLink}}},
     {runs(), within(0, 300ms, 300ms + kChannelPoll)},
     {{kLink}},
     {},
     std::nullopt,
     startingFor(300ms)},
    {"--open and a launch without links reach the running instance",
     {{0ms, {}}, {100ms, {"--open"}}, {200ms, {}}},
     {runs(), returns(0, 100ms), returns(0, 200ms)},
     {{"open", "reopen"}}},
    {"a launch while the instance quits (channel given up) becomes the next instance once the old one ended",
     {{0ms, {}}, {1100ms, {kLink}}},
     {returns(0, kOldEnded), runs()},
     {{}, {kLink}},
     {1000ms},
     std::nullopt,
     slowToLeave()},
    {"a launch while the instance quits (refused on the channel) becomes the next instance once the old one ended",
     {{0ms, {}}, {1100ms, {"--open"}}, {1200ms, {}}},
     {returns(0, kOldEnded), runs(), within(0, kOldEnded, kOldEnded + kChannelPoll)},
     {{}, {"reopen"}},
     {1000ms},
     std::nullopt,
     servingWhileQuitting()},
    {"a sender that saw the channel served, whose message arrives after the quit began, is refused and waits",
     {{0ms, {}}, {950ms, {kLink}}},
     {returns(0, kOldEnded), runs()},
     {{}, {kLink}},
     {1000ms},
     std::nullopt,
     slowToLeave(),
     100ms},
    {"the desktop's launch hands nothing over and, while the instance quits, becomes the next instance",
     {{0ms, {}}, {100ms, {"--service"}}, {1100ms, {"--service"}}},
     {returns(0, kOldEnded), returns(0, 100ms), runs()},
     {{}, {}},
     {1000ms},
     std::nullopt,
     slowToLeave()},
    {"--quit returns once the instance's process has ended, not when it gave its lock back",
     {{0ms, {}}, {1000ms, {"--quit"}}},
     {returns(0, kOldEnded), returns(0, kOldEnded)},
     {{}},
     {},
     std::nullopt,
     slowToLeave()},
    {"--quit while the instance quits already (channel given up) waits for its process",
     {{0ms, {}}, {1200ms, {"--quit"}}},
     {returns(0, kOldEnded), returns(0, kOldEnded)},
     {{}},
     {1000ms},
     std::nullopt,
     slowToLeave()},
    {"--quit while the instance quits already (refused on the channel) waits for its process",
     {{0ms, {}}, {1200ms, {"--quit"}}},
     {returns(0, kOldEnded), returns(0, kOldEnded)},
     {{}},
     {1000ms},
     std::nullopt,
     servingWhileQuitting()},
    {"--quit and a link at the same moment: --quit returns once the old instance ended, the link starts the next",
     {{0ms, {}}, {1000ms, {"--quit"}}, {1000ms, {kLink}}},
     {returns(0, kOldEnded), returns(0, kOldEnded), runs()},
     {{}, {kLink}},
     {},
     std::nullopt,
     slowToLeave()},
    {"a second --quit in the same window stops the instance it found, never the next one",
     {{0ms, {}}, {1000ms, {"--quit"}}, {1000ms, {kLink}}, {1500ms, {"--quit"}}, {2400ms, {"--quit"}}},
     {returns(0, kOldEnded), returns(0, kOldEnded), runs(), returns(0, kOldEnded), returns(0, kOldEnded)},
     {{}, {kLink}},
     {},
     std::nullopt,
     slowToLeave()},
    {"--quit when none runs says so and succeeds",
     {{0ms, {"--quit"}}},
     {returns(0, 0ms, "pellix: Pellix is not running")},
     {}},
    {"the instance crashes: the kernel frees the lock and the next launch becomes the instance",
     {{0ms, {}}, {1000ms, {kLink}}},
     {returns(0, 500ms), runs()},
     {{}, {kLink}},
     {},
     500ms},
    {"an instance whose quit never ends: --quit and a launch give up after their wait, with a message",
     {{0ms, {}}, {1000ms, {"--quit"}}, {1000ms, {kLink}}},
     {runs(), returns(1, 11000ms, "did not end within 10 s of the request to quit"),
      returns(1, 11000ms, "neither took the request nor ended within 10 s")},
     {{}},
     {},
     std::nullopt,
     neverEnding()},
    {"an instance that never serves the channel: --quit and a launch give up after their wait",
     {{0ms, {}}, {100ms, {"--quit"}}, {100ms, {kLink}}},
     {runs(), returns(1, 10100ms, "did not end, nor take the request to quit, within 10 s"),
      returns(1, 10100ms, "neither took the request nor ended within 10 s")},
     {{}},
     {},
     std::nullopt,
     startingFor(60s)},
    {"a launch while the instance shows its startup alert is refused at once with the reason, and nothing is taken",
     {{0ms, {}}, {1000ms, {kLink}}, {2000ms, {}}},
     {returns(0, 6700ms),
      returns(1, 1000ms, "did not take the request: it could not start its server; its message says why"),
      returns(1, 2000ms, "it could not start its server")},
     {{}},
     {},
     std::nullopt,
     showingTheAlertFor(5s)},
    {"a launch and --quit that gave up on a stopped instance are never served once it goes on; a later one is",
     {{0ms, {}}, {1100ms, {kLink}}, {1200ms, {"--quit"}}, {24000ms, {kOther}}},
     {runs(), returns(1, 11100ms, "neither took the request nor ended within 10 s"),
      returns(1, 11200ms, "did not end, nor take the request to quit, within 10 s"), returns(0, 24000ms)},
     {{kOther}},
     {},
     std::nullopt,
     slowToLeave(),
     0ms,
     std::pair{1000ms, 23000ms}},
};

void PrintTo(const RaceRow& row, std::ostream* out) { *out << row.race; }

class LaunchRaceTest : public ::testing::TestWithParam<RaceRow> {};

TEST_P(LaunchRaceTest, OneInstanceAtATimeAndEveryLaunchGetsTheRightAnswer) {
  const RaceRow& row = GetParam();
  SimSession session(row.behaviour);
  session.delivery = row.delivery;
  std::vector<long> launches;
  for (const LaunchAt& launch : row.launches) launches.push_back(session.launch(launch.at, launch.arguments));
  for (const Duration at : row.stopRequests) session.terminateInstance(at);
  if (row.crash) session.crashInstance(*row.crash);
  if (row.stopped) {
    session.stopInstance(row.stopped->first);
    session.continueInstance(row.stopped->second);
  }
  session.runUntil(30s);

  ASSERT_EQ(launches.size(), row.outcomes.size());
  for (std::size_t i = 0; i < launches.size(); ++i) {
    SCOPED_TRACE("launch " + std::to_string(i + 1));
    const SimSession::Launch& launch = session.launchOf(launches[i]);
    const Outcome& expected = row.outcomes[i];
    EXPECT_EQ(launch.status, expected.status);
    if (expected.status) {
      ASSERT_TRUE(launch.returnedAt);
      EXPECT_GE(launch.returnedAt->count(), expected.returnedFrom.count());
      EXPECT_LE(launch.returnedAt->count(), expected.returnedBy.count());
    }
    std::string errors;
    for (const std::string& line : launch.errors.lines) errors += line + "\n";
    if (expected.error.empty()) {
      EXPECT_EQ(errors, "");
    } else {
      EXPECT_NE(errors.find(expected.error), std::string::npos) << errors;
    }
  }

  const std::vector<const SimSession::Instance*> instances = session.instances();
  std::vector<std::vector<std::string>> work;
  for (const SimSession::Instance* instance : instances) work.push_back(instance->work);
  EXPECT_EQ(work, row.work);
  // A new instance (and with it its server) starts only once the previous instance's process has ended.
  for (std::size_t i = 1; i < instances.size(); ++i) {
    ASSERT_TRUE(instances[i - 1]->endedAt) << "instance " << i << " still ran when the next one started";
    EXPECT_GE(instances[i]->startedAt.count(), instances[i - 1]->endedAt->count()) << "instance " << i + 1;
  }
}

INSTANTIATE_TEST_SUITE_P(Races, LaunchRaceTest, ::testing::ValuesIn(kRaces),
                         [](const ::testing::TestParamInfo<RaceRow>& info) {
                           return "Row" + std::to_string(info.index);
                         });

}  // namespace
}  // namespace pellix::host::sim

namespace pellix::host::sim {
namespace {

using namespace std::chrono_literals;

// The simulated lock, on which the rows above run: a wait ends at the exact instant its holder gives the
// lock back or ends, or at its deadline, on the virtual clock.
TEST(SimLockTest, AWaitEndsWhenTheHolderLetsGoOrAtItsDeadline) {
  const struct {
    const char* holder;
    std::optional<Duration> letsGoAt;  // none: it holds on
    bool ends;                         // its process ends instead of giving the lock back
    bool takes;
    Duration returnsAt;
  } rows[] = {
      {"gives it back", 300ms, false, true, 300ms},
      {"ends", 300ms, true, true, 300ms},
      {"lets go after the deadline", 1500ms, false, false, 1000ms},
      {"holds on", std::nullopt, false, false, 1000ms},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.holder);
    Scheduler scheduler;
    SchedulerWaits waits(scheduler);
    SimLock lock;
    const std::unique_ptr<LaunchLock> holder = lock.openFor(2, waits);
    ASSERT_TRUE(holder->tryAcquire());
    if (row.letsGoAt) {
      scheduler.asyncAfter(*row.letsGoAt, [&, ends = row.ends] {
        if (ends) {
          waits.end(2);
          lock.processEnded(2);
        } else {
          holder->release();
        }
      });
    }
    const std::unique_ptr<LaunchLock> mine = lock.openFor(1, waits);
    const std::unique_ptr<InstanceProcess> held = mine->holder();
    ASSERT_TRUE(held);
    EXPECT_EQ(held->id(), 2);
    EXPECT_EQ(mine->waitToAcquire(scheduler.now() + 1s), row.takes);
    EXPECT_EQ(scheduler.elapsed(), row.returnsAt);
    EXPECT_EQ(held->waitForEnd(scheduler.now()), row.ends);
  }
}

}  // namespace
}  // namespace pellix::host::sim
