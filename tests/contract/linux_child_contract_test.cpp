// The child-process contract on the Linux host: real processes of the helper program
// (posix_child_helper.cpp), their exits seen on the default GLib main context, which the test iterates.
#include <glib.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "host/linux/process_system.h"
#include "tests/contract/child_process_contract.h"
#include "tests/support/glib_iterate.h"

namespace pellix::testing {
namespace {

struct LinuxChildHostContract {
  host::ProcessSystem& processes() { return system; }
  static host::ChildConfiguration helper(std::vector<std::string> arguments) {
    host::ChildConfiguration configuration;
    configuration.executable = PELLIX_CONTRACT_HELPER;
    configuration.arguments = std::move(arguments);
    configuration.workingDirectory = "/";
    return configuration;
  }
  static host::Environment environment() { return {}; }
  static void started(host::ChildProcess& /*child*/) {}

  // Iterates the default main context until `done` or 20 s; a short tick looks at `done` while the children
  // run.
  static bool runUntil(const std::function<bool()>& done) {
    return test_support::iterateContextUntil(nullptr, done, std::chrono::seconds(20), std::chrono::milliseconds(5));
  }

  host::linux_host::ProcessRegistry registry;
  host::linux_host::LinuxProcessSystem system{host::Environment{}, registry};
};

INSTANTIATE_TYPED_TEST_SUITE_P(Linux, ChildProcessContract, LinuxChildHostContract);

}  // namespace
}  // namespace pellix::testing
