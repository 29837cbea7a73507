// The contracts every host keeps, on the simulated host (in the unit tests, on Linux and in the Windows
// build under Wine).
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "host/command_line.h"
#include "host/sim/sim_host.h"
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

INSTANTIATE_TYPED_TEST_SUITE_P(Sim, UrlContract, SimHostContract);
INSTANTIATE_TYPED_TEST_SUITE_P(Sim, MainQueueContract, SimHostContract);

}  // namespace
}  // namespace pellix::testing
