// The contracts every host keeps, on the simulated host (in the unit tests, on Linux and in the Windows
// build under Wine).
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/shared/command_line.h"
#include "host/sim/sim_host.h"
#include "host/sim/sim_launch_ports.h"
#include "tests/contract/child_process_contract.h"
#include "tests/contract/hand_over_channel_contract.h"
#include "tests/contract/instance_lock_contract.h"
#include "tests/contract/main_queue_contract.h"
#include "tests/contract/url_contract.h"

namespace pellix::testing {
namespace {

struct SimHostContract {
  // The simulated host has no command line of its own: the rules every platform's parser ends in.
  static host::CommandLine parseLink(const std::string& text) {
    host::ParsedOptions options;
    options.links = {text};
    return host::decideCommandLine(std::move(options));
  }

  host::MainQueue& queue() { return scheduler; }

  // Virtual time moves only as far as the next due task; with nothing queued, the test waits (a bounded
  // real time) for other threads to post.
  bool runUntil(const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (true) {
      scheduler.runUntilIdle();
      if (done()) return true;
      if (const std::optional<host::sim::Duration> next = scheduler.nextDelay()) {
        scheduler.advanceBy(*next);
      } else if (std::chrono::steady_clock::now() > limit) {
        return false;
      } else {
        std::this_thread::yield();
      }
    }
  }

  host::sim::Scheduler scheduler;
};

// The simulated child plays the helper program: what the helper would write and how it would end, made
// by the test as the core's unit tests make it; the contract then holds the simulated host's process
// objects to what the real ones do.
struct SimChildHostContract {
  host::ProcessSystem& processes() { return system; }
  static host::ChildConfiguration helper(std::vector<std::string> arguments) {
    host::ChildConfiguration configuration;
    configuration.executable = "/helper";
    configuration.arguments = std::move(arguments);
    configuration.workingDirectory = "/";
    return configuration;
  }
  static host::Environment environment() { return {}; }
  void started(host::ChildProcess& process) {
    auto& child = static_cast<host::sim::SimChildProcess&>(process);
    const host::ChildConfiguration& configuration = *child.configuration();
    const std::vector<std::string>& arguments = configuration.arguments;
    const std::string& mode = arguments.at(0);
    if (mode == "args" || mode == "env") {
      for (std::size_t i = 1; i < arguments.size(); ++i) {
        const auto variable = configuration.environment.find(arguments[i]);
        child.writeOutput((mode == "args"                                ? arguments[i]
                           : variable != configuration.environment.end() ? variable->second
                                                                         : std::string("(unset)")) +
                          "\n");
      }
      child.exit(0);
    } else if (mode == "exit") {
      child.exit(std::stoi(arguments.at(1)));
    } else if (mode == "grandchild") {
      child.startHelpers(1);
      child.writeOutput("2\n");
      child.exit(0);
    }
    // input-end: a simulated child ends when its input does (ChildBehaviour).
  }
  bool runUntil(const std::function<bool()>& done) { return queue.runUntil(done); }

  host::sim::EventLog log;
  SimHostContract queue;
  host::sim::SimProcessSystem system{log, queue.scheduler};
};

// The waits of the simulated launch objects, on the test's thread and its own virtual clock.
struct SimWaitsOnThisThread {
  host::LaunchTime now() const { return scheduler.now(); }
  void block(const std::function<bool()>& ready, host::LaunchTime wakeAt) { waits.block(ready, wakeAt); }

  host::sim::Scheduler scheduler;
  host::sim::SchedulerWaits waits{scheduler};
};

// This launch is process 1; each other launch that takes the lock is a process of its own, which ends or
// gives the lock back a virtual second into the test's next wait.
struct SimInstanceLock : SimWaitsOnThisThread {
  std::unique_ptr<host::LaunchLock> open() { return lock.openFor(1, waits); }
  std::unique_ptr<host::LaunchLock> openUnderAnotherName() { return otherLock.openFor(1, waits); }
  bool holdElsewhere() {
    elsewhere = lock.openFor(++otherProcess, waits);
    return elsewhere->tryAcquire();
  }
  void endElsewhere(Ending ending, bool duringWait) {
    const auto end = [this, ending, process = otherProcess] {
      if (ending == Ending::kRelease) {
        elsewhere->release();
      } else {
        waits.end(process);
        lock.processEnded(process);
      }
    };
    if (duringWait) {
      scheduler.asyncAfter(std::chrono::seconds(1), end);
    } else {
      end();
    }
  }

  host::sim::SimLock lock;
  host::sim::SimLock otherLock;
  long otherProcess = 1;
  std::unique_ptr<host::LaunchLock> elsewhere;
};

// The instance is process 1, served on the test's thread; a launch runs there too, and its waits move the
// virtual clock, also the pauses of a slow sender.
struct SimHandOverChannel : SimWaitsOnThisThread {
  static long thisProcess() { return 1; }
  void serve(host::HandOverServe serve) {
    server = std::make_shared<host::sim::SimHandOverServer>(1, std::move(serve));
  }
  std::unique_ptr<host::HandOverChannel> channel() {
    return std::make_unique<host::sim::SimHandOverChannel>(waits, [this] { return server; });
  }
  static void runAsLaunch(const std::function<void()>& launch) { launch(); }
  std::string sendBytes(const std::vector<std::string>& pieces, bool readAnswer = true) {
    const std::shared_ptr<host::sim::SimHandOverServer::Connection> connection = server->accept();
    for (const std::string& piece : pieces) {
      if (&piece != &pieces.front()) block([] { return false; }, now() + std::chrono::milliseconds(100));
      connection->reader.add(piece);
      if (readAnswer) server->serveWaiting();
    }
    if (!readAnswer) {
      connection->senderGone = true;
      return "";
    }
    block([&] { return connection->answer.has_value(); }, now() + std::chrono::seconds(20));
    return connection->answer.value_or("(no answer)");
  }
  bool serveUntil(const std::function<bool()>& done) {
    server->serveWaiting();
    block(done, now() + std::chrono::seconds(30));
    return done();
  }

  std::shared_ptr<host::sim::SimHandOverServer> server;
};

INSTANTIATE_TYPED_TEST_SUITE_P(Sim, InstanceLockContract, SimInstanceLock);
INSTANTIATE_TYPED_TEST_SUITE_P(Sim, HandOverChannelContract, SimHandOverChannel);
INSTANTIATE_TYPED_TEST_SUITE_P(Sim, UrlContract, SimHostContract);
INSTANTIATE_TYPED_TEST_SUITE_P(Sim, ChildProcessContract, SimChildHostContract);
INSTANTIATE_TYPED_TEST_SUITE_P(Sim, MainQueueContract, SimHostContract);

}  // namespace
}  // namespace pellix::testing
