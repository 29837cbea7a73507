// The contracts every host keeps, on the Linux host: the main queue on a private GLib main context that
// the test iterates, and the command line read by GOption.
#include <glib.h>

#include <functional>

#include "host/linux/command_line.h"
#include "host/linux/main_queue.h"
#include "tests/contract/main_queue_contract.h"
#include "tests/contract/url_contract.h"
#include "tests/support/glib_iterate.h"

namespace pellix::testing {
namespace {

struct LinuxHostContract {
  static host::CommandLine parseLink(const std::string& text) {
    return host::linux_host::parseCommandLine({"--", text});
  }

  LinuxHostContract() : context(g_main_context_new()), mainQueue(context) {}
  ~LinuxHostContract() { g_main_context_unref(context); }

  host::MainQueue& queue() { return mainQueue; }

  // Iterates the context, sleeping while nothing is due, until `done` or a watchdog of 10 s.
  bool runUntil(const std::function<bool()>& done) { return test_support::iterateContextUntil(context, done, 10); }

  GMainContext* context;
  host::linux_host::LinuxMainQueue mainQueue;
};

INSTANTIATE_TYPED_TEST_SUITE_P(Linux, UrlContract, LinuxHostContract);
INSTANTIATE_TYPED_TEST_SUITE_P(Linux, MainQueueContract, LinuxHostContract);

}  // namespace
}  // namespace pellix::testing
