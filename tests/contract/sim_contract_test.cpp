// The contracts every host keeps, on the simulated host (in the unit tests, on Linux and in the Windows
// build under Wine).
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/shared/command_line.h"
#include "host/sim/sim_host.h"
#include "tests/contract/child_process_contract.h"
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

INSTANTIATE_TYPED_TEST_SUITE_P(Sim, UrlContract, SimHostContract);
INSTANTIATE_TYPED_TEST_SUITE_P(Sim, ChildProcessContract, SimChildHostContract);
INSTANTIATE_TYPED_TEST_SUITE_P(Sim, MainQueueContract, SimHostContract);

}  // namespace
}  // namespace pellix::testing
