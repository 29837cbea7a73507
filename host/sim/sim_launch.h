#pragma once

// Simulated launches of `pellix` in one session, for tests of the launch protocol: several launches run the
// shared launch sequence (host/shared/launch_sequence.h) at once, each on a thread of its own, but only one
// thread runs at a time and every wait is on the scheduler's virtual clock, so a run is exactly repeatable.
// The sequence's hooks are scripted: the instance lock and the hand-over channel, which a launch that becomes
// the instance serves (after a set delay) with a real Application and the admission rules the sequence puts
// around serveHandOver; it quits as the test scripts it, and may be stopped (SIGSTOP) and continued.

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/shared/instance_launch.h"
#include "host/shared/launch_sequence.h"
#include "host/sim/sim_host.h"
#include "host/sim/sim_launch_ports.h"

namespace pellix::host::sim {

// How every simulated instance of a session behaves.
struct SimInstanceBehaviour {
  Duration servesAfter{0};  // from taking the lock until it serves the channel (its start)
  Duration drain{1500};     // from the start of its quit until it gives the lock back (its server leaving)
  Duration lockToEnd{0};    // from giving the lock back until its process has ended (closing the rest)
  bool endsOnQuit = true;   // false: its quit never ends (a server that cannot be stopped)
  // During its quit it keeps serving the channel and refuses work (as the pipe does), instead of giving the
  // channel up at the quit's start (as the bus name).
  bool servesWhileQuitting = false;
  // Its server cannot start: at its launch it shows the startup alert for this long, then quits.
  std::optional<Duration> alertFor;
};

class SimSession {
 public:
  explicit SimSession(SimInstanceBehaviour behaviour = {});
  ~SimSession();

  SimSession(const SimSession&) = delete;
  SimSession& operator=(const SimSession&) = delete;

  // A launch of `pellix ARGUMENTS` at `at` on the virtual clock: links, "--open", "--quit", or "--service"
  // (started by the desktop). Returns its number, which is also its process's.
  long launch(Duration at, std::vector<std::string> arguments);
  // A stop request (SIGTERM) to the instance that runs at `at`, if any.
  void terminateInstance(Duration at);
  // The instance that runs at `at` ends at once, lock and all, as on a crash.
  void crashInstance(Duration at);
  // The instance that runs at `at` is stopped (SIGSTOP): requests reach its channel and wait there unserved.
  void stopInstance(Duration at);
  // The stopped instance goes on (SIGCONT) at `at`: it serves the requests that waited, in order.
  void continueInstance(Duration at);
  // How long a message takes from a launch to the instance it connected to.
  Duration delivery{0};

  // Runs the session until `until` on the virtual clock.
  void runUntil(Duration until);

  struct Launch {
    std::vector<std::string> arguments;
    Duration startAt{0};
    std::optional<int> status;  // none while it runs (also as the instance)
    std::optional<Duration> returnedAt;
    bool becameInstance = false;
    SimErrorLog errors;
  };
  struct Instance {
    long process = 0;
    Duration startedAt{0};
    std::optional<Duration> endedAt;
    // What it was handed, in order: each link, "open" for the menu's open item, "reopen".
    std::vector<std::string> work;
  };
  const Launch& launchOf(long process) const { return *launches_.at(process); }
  // The instances in the order they started.
  std::vector<const Instance*> instances() const;
  Duration now() const { return scheduler_.elapsed(); }

 private:
  class Hooks;
  struct Runner;
  struct Running;
  struct Waits;

  // The launch threads' side: gives the turn back until `ready` holds or the virtual clock reaches `wakeAt`.
  void block(std::function<bool()> ready, LaunchTime wakeAt);
  void resume(Runner& runner);
  void runLaunch(long process);
  Running& instanceOf(long process);
  void listen(long process, HandOverServe serve);
  // The instance that serves the channel now; null when none does.
  std::shared_ptr<SimHandOverServer> servingInstance();
  void beginQuit(long process);
  void endProcess(long process);
  bool ended(long process) const;
  Running* current();

  SimInstanceBehaviour behaviour_;
  Scheduler scheduler_;
  SimLock lock_;
  std::unique_ptr<Waits> waits_;
  std::map<long, std::unique_ptr<Launch>> launches_;
  std::map<long, std::unique_ptr<Runner>> runners_;
  std::map<long, std::unique_ptr<Hooks>> hooks_;      // each launch's, for as long as the session
  std::map<long, std::shared_ptr<Running>> running_;  // the instances, by process
  std::map<long, Duration> endedAt_;                  // processes that have ended
  std::mutex mutex_;
  std::condition_variable turn_;
  Runner* turnHolder_ = nullptr;  // the launch thread that runs now; none: the test's thread
};

}  // namespace pellix::host::sim
