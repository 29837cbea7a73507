/*
 * Runs several launches on threads of their own while passing a single turn between them, so
 * shared maps are touched by one thread at a time. The test's thread drives this in runUntil: it
 * runs due tasks, then gives the turn through resume to a launch that may go on, and moves the
 * clock only when none can. A launch gives the turn back in block or by finishing. A launch that
 * takes the instance role gets a Running, whose later life consists of scheduler tasks and calls
 * from other launches' requests.
 */
#include "host/sim/sim_launch.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

namespace pellix::host::sim {

struct SimSession::Runner {
  long process = 0;
  std::thread thread;
  bool started = false;
  bool finished = false;
  std::function<bool()> ready;  // while it waits: when it may go on
  LaunchTime wakeAt;            // while it waits: when it goes on anyway
};

// A launch that became the instance: the shared application object, and a delegate that records the work.
struct SimSession::Running final : ApplicationDelegate {
  // The server is built before `serve` is set, so its handler looks `serve` up at each request.
  // Until listen has filled it in, `serving` is false and servingInstance does not return this
  // server.
  Running(SimSession& session, long process)
      : session(session),
        application(log),
        server(std::make_shared<SimHandOverServer>(
            process, [this](const HandOverWork& work, const HandOverSender& sender) { return serve(work, sender); })) {
    instance.process = process;
  }

  void applicationDidFinishLaunching() override {
    if (!session.behaviour_.alertFor) return;
    // As the shell's startupError: the alert, on the launch's thread, then a termination request.
    application.whileAlertShown = [this] {
      // The condition never holds, so only the clock ends this wait: an alert set for 2000 at 500
      // lasts until 2500.
      session.block([] { return false; }, session.scheduler_.now() + *session.behaviour_.alertFor);
    };
    application.runModalAlert("Pellix could not start", "Download and reinstall Pellix");
    application.terminate();
  }
  void applicationOpenUrls(const std::vector<Url>& urls) override {
    for (const Url& url : urls) instance.work.push_back(url.absoluteString());
  }
  bool applicationShouldHandleReopen(bool /*hasVisibleWindows*/) override {
    instance.work.emplace_back("reopen");
    return true;
  }
  // The reply leaves the application quitting; the process ends later, through the tasks that
  // beginQuit schedules.
  TerminateReply applicationShouldTerminate() override {
    session.beginQuit(instance.process);
    return TerminateReply::kLater;
  }

  SimSession& session;
  Instance instance;
  EventLog log;
  SimApplication application;
  HandOverServe serve;  // from the launch sequence, with its admission rules
  // Whether servingInstance may return this instance's server. listen sets it; beginQuit and
  // endProcess clear it.
  bool serving = false;
  // Its end of the channel, which reaches it while it lives, also after it gave the channel up.
  std::shared_ptr<SimHandOverServer> server;
};

// The session as its launches' lock, channel and processes wait in it.
struct SimSession::Waits final : SimWaits {
  explicit Waits(SimSession& session) : session(session) {}
  LaunchTime now() const override { return session.scheduler_.now(); }
  void block(const std::function<bool()>& ready, LaunchTime wakeAt) override { session.block(ready, wakeAt); }
  bool ended(long process) const override { return session.ended(process); }
  SimSession& session;
};

SimSession::SimSession(SimInstanceBehaviour behaviour)
    : behaviour_(behaviour), waits_(std::make_unique<Waits>(*this)) {}

SimSession::~SimSession() {
  // Every wait of a launch is bounded: run until each has returned.
  runUntil(now() + 3 * std::chrono::duration_cast<Duration>(kInstanceWait));
  for (auto& [process, runner] : runners_) {
    // A launch still waiting could never be joined: a protocol wait without a bound is a fault to show.
    if (runner->started && !runner->finished) std::abort();
    // A launch whose start time was never reached has no thread to join.
    if (runner->thread.joinable()) runner->thread.join();
  }
}

// Only registers the launch; its thread is made by resume once the clock reaches `at`. Numbers
// count from 1, because SimLock uses 0 for a free lock.
long SimSession::launch(Duration at, std::vector<std::string> arguments) {
  const long process = static_cast<long>(launches_.size()) + 1;
  auto launch = std::make_unique<Launch>();
  launch->arguments = std::move(arguments);
  launch->startAt = at;
  launches_.emplace(process, std::move(launch));
  auto runner = std::make_unique<Runner>();
  runner->process = process;
  runners_.emplace(process, std::move(runner));
  return process;
}

void SimSession::terminateInstance(Duration at) {
  // The scheduler takes a delay while `at` is a point on the session's clock: at 2000, an `at` of
  // 5000 becomes 3000. The instance is looked up when the task runs, since it may not exist yet.
  scheduler_.at(at - now(), [this] {
    if (Running* running = current()) running->application.terminate();
  });
}

void SimSession::crashInstance(Duration at) {
  scheduler_.at(at - now(), [this] {
    // Goes straight to the end of the process, with no quit and thus neither `drain` nor
    // `lockToEnd`.
    if (Running* running = current()) endProcess(running->instance.process);
  });
}

std::vector<const SimSession::Instance*> SimSession::instances() const {
  std::vector<const Instance*> result;
  for (const auto& [process, running] : running_) result.push_back(&running->instance);
  // The map is in order of process number, which need not be the order of starting: if 1 started
  // at 500 and 2 at 100, the result is 2, 1. Equal times keep the order of the numbers.
  std::stable_sort(result.begin(), result.end(),
                   [](const Instance* a, const Instance* b) { return a->startedAt < b->startedAt; });
  return result;
}

// An instance counts until its process has ended, so also while it quits and after it gave its
// lock back.
SimSession::Running* SimSession::current() {
  for (auto& [process, running] : running_) {
    if (!ended(process)) return running.get();
  }
  return nullptr;
}

bool SimSession::ended(long process) const { return endedAt_.contains(process); }

// Must be called on a launch's thread, which holds the turn. It doesn't say whether `ready` or the
// time ended the wait, so callers that need to know check their condition again.
void SimSession::block(std::function<bool()> ready, LaunchTime wakeAt) {
  std::unique_lock<std::mutex> lock(mutex_);
  Runner* runner = turnHolder_;
  runner->ready = std::move(ready);
  runner->wakeAt = wakeAt;
  turnHolder_ = nullptr;
  turn_.notify_all();
  turn_.wait(lock, [&] { return turnHolder_ == runner; });
  runner->ready = nullptr;
}

// Called on the test's thread, which sleeps here until the launch blocks or finishes. A new thread
// first waits for its turn, so it cannot run ahead of this hand-over.
void SimSession::resume(Runner& runner) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!runner.started) {
    runner.started = true;
    runner.thread = std::thread([this, &runner] {
      {
        std::unique_lock<std::mutex> wait(mutex_);
        turn_.wait(wait, [&] { return turnHolder_ == &runner; });
      }
      runLaunch(runner.process);
      std::lock_guard<std::mutex> done(mutex_);
      // Set before the turn goes back, so that runUntil, once awake, no longer asks this runner
      // for a `ready` it doesn't have.
      runner.finished = true;
      turnHolder_ = nullptr;
      turn_.notify_all();
    });
  }
  turnHolder_ = &runner;
  turn_.notify_all();
  turn_.wait(lock, [&] { return turnHolder_ == nullptr; });
}

// After each resumed launch the loop starts over, because that launch may have scheduled tasks or
// fulfilled another's condition. When several can go on, the lowest process number goes first,
// which keeps runs repeatable.
void SimSession::runUntil(Duration until) {
  while (true) {
    scheduler_.runUntilIdle();
    Runner* next = nullptr;
    for (auto& [process, runner] : runners_) {
      if (runner->finished) continue;
      const bool go = runner->started ? (runner->ready() || runner->wakeAt <= scheduler_.now())
                                      : launches_.at(process)->startAt <= now();
      if (go) {
        next = runner.get();
        break;
      }
    }
    if (next != nullptr) {
      resume(*next);
      continue;
    }
    std::optional<Duration> step = scheduler_.nextDelay();
    for (auto& [process, runner] : runners_) {
      if (runner->finished) continue;
      // Rounded up so that the step reaches `wakeAt`. With 0.4 of a unit left, rounding down would
      // give a step of 0 and the loop would never get past it.
      const Duration due = runner->started ? std::chrono::ceil<Duration>(runner->wakeAt - scheduler_.now())
                                           : launches_.at(process)->startAt - now();
      // The nearest event decides: with a task due in 300 and a wait ending in 120, the clock
      // moves by 120.
      if (!step || due < *step) step = due;
    }
    // A step landing exactly on `until` is still taken, and what is due then runs. A longer one is
    // cut: at 900 with a step of 200 and `until` 1000, the clock moves by 100 and the rest is left
    // for the next call.
    if (!step || now() + *step > until) {
      if (now() < until) scheduler_.advanceBy(until - now());
      return;
    }
    scheduler_.advanceBy(*step);
  }
}

// One launch's hooks into the simulated session.
class SimSession::Hooks final : public LaunchHooks {
 public:
  // The channel asks for the serving instance at each connect, and holds the address of
  // `delivery`, so a test can change it between messages.
  Hooks(SimSession& session, long process)
      : session_(session),
        process_(process),
        lock_(session.lock_.openFor(process, *session.waits_)),
        channel_(
            *session.waits_, [&session] { return session.servingInstance(); }, &session.delivery) {}

  ErrorLog& errors() override { return session_.launches_.at(process_)->errors; }
  void writeStandard(Stream /*stream*/, const std::string& text) override { errors().writeLine(text); }
  std::optional<LaunchPorts> openLaunchPorts(const HandOverWork& /*work*/) override {
    return LaunchPorts{*lock_, channel_, errors(), [this] { return session_.scheduler_.now(); }};
  }
  // Reports success at once, even when `servesAfter` puts off the serving itself.
  bool listen(HandOverServe serve) override {
    session_.listen(process_, std::move(serve));
    return true;
  }
  Application& application() override { return session_.instanceOf(process_).application; }
  // Returning at once lets the launch's thread finish while its instance lives on.
  void runEventLoop() override {}

 private:
  SimSession& session_;
  long process_;
  std::unique_ptr<LaunchLock> lock_;
  SimHandOverChannel channel_;
};

void SimSession::runLaunch(long process) {
  Launch& launch = *launches_.at(process);
  Hooks& hooks = *hooks_.emplace(process, std::make_unique<Hooks>(*this, process)).first->second;
  CommandLine command;
  // The last request wins: "--open --quit" asks to quit. "--service" combines with either, and
  // anything unrecognised counts as a link.
  for (const std::string& argument : launch.arguments) {
    if (argument == "--quit") {
      command.request = CommandLine::Request::kQuitAction;
    } else if (argument == "--open") {
      command.request = CommandLine::Request::kOpenAction;
    } else if (argument == "--service") {
      command.service = true;
    } else {
      command.links.push_back(argument);
    }
  }
  if (const std::optional<int> status = decideLaunch(hooks, command)) {
    launch.status = *status;
    launch.returnedAt = now();
    endProcess(process);
    return;
  }
  launch.becameInstance = true;
  // The instance's run goes on in the session's scheduler once the sequence has returned.
  runInstance(hooks, command);
}

// Creates the instance on first use, by listen or by the application hook, whichever comes first;
// that moment is its `startedAt`.
SimSession::Running& SimSession::instanceOf(long process) {
  if (const auto found = running_.find(process); found != running_.end()) return *found->second;
  auto running = std::make_shared<Running>(*this, process);
  running->instance.startedAt = now();
  running_.emplace(process, running);
  running->application.setDelegate(running);
  Menu menu;
  menu.items.push_back(MenuItem{false, "Open Pellix", "o", MenuAction::kOpenPellix,
                                [raw = running.get()] { raw->instance.work.emplace_back("open"); }});
  running->application.setMainMenu(std::move(menu));
  return *running;
}

void SimSession::listen(long process, HandOverServe serve) {
  instanceOf(process).serve = std::move(serve);
  const auto serveChannel = [this, process] {
    // The delayed task may find the process gone: with `servesAfter` 200 and a crash at 100, it
    // must not start serving at 200.
    Running& instance = *running_.at(process);
    // A quit that began before it served gives the channel up again, unless it serves while quitting.
    if (!ended(process) && (!instance.application.quitting() || behaviour_.servesWhileQuitting)) {
      instance.serving = true;
    }
  };
  if (behaviour_.servesAfter == Duration{0}) {
    serveChannel();
  } else {
    scheduler_.at(behaviour_.servesAfter, serveChannel);
  }
}

// A stopped instance still counts, so launches connect to it and their requests wait.
std::shared_ptr<SimHandOverServer> SimSession::servingInstance() {
  for (const auto& [process, running] : running_) {
    if (running->serving && !ended(process)) return running->server;
  }
  return nullptr;
}

void SimSession::stopInstance(Duration at) {
  scheduler_.at(at - now(), [this] {
    if (Running* running = current()) running->server->setStopped(true);
  });
}

void SimSession::continueInstance(Duration at) {
  scheduler_.at(at - now(), [this] {
    for (auto& [process, running] : running_) {
      if (running->server->stopped()) running->server->setStopped(false);
    }
  });
}

// With `drain` 1500 and `lockToEnd` 400, a quit begun at 1000 frees the lock at 2500 and ends the
// process at 2900; in between another launch can take the lock. Without `endsOnQuit` the lock
// stays held until a crash.
void SimSession::beginQuit(long process) {
  Running& running = *running_.at(process);
  if (!behaviour_.servesWhileQuitting) running.serving = false;
  if (!behaviour_.endsOnQuit) return;
  scheduler_.at(behaviour_.drain, [this, process] {
    lock_.processEnded(process);
    scheduler_.at(behaviour_.lockToEnd, [this, process] { endProcess(process); });
  });
}

// Can be reached twice, as when a crash comes during a quit whose end is already scheduled; the
// first end keeps its time.
void SimSession::endProcess(long process) {
  if (ended(process)) return;
  endedAt_[process] = now();
  // Does nothing if the lock was given back earlier, even when another process holds it by now.
  lock_.processEnded(process);
  if (auto found = running_.find(process); found != running_.end()) {
    found->second->serving = false;
    found->second->server->end();
    found->second->instance.endedAt = now();
    Launch& launch = *launches_.at(process);
    // runLaunch sets no status for a launch that became the instance, so it gets one here: 0, also
    // after a crash.
    launch.status = 0;
    launch.returnedAt = now();
  }
}

}  // namespace pellix::host::sim
