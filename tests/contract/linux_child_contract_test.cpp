// The child-process contract on the Linux host: real processes of the helper program
// (posix_child_helper.cpp), their exits seen on the default GLib main context, which the test iterates.
#include <glib.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "host/linux/process_system.h"
#include "tests/contract/child_process_contract.h"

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

  // Iterates the default main context until `done` or 20 s; a short timer makes each iteration return.
  static bool runUntil(const std::function<bool()>& done) {
    const guint tick = g_timeout_add(
        5, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool met = done();
    while (!met && std::chrono::steady_clock::now() < deadline) {
      g_main_context_iteration(nullptr, TRUE);
      met = done();
    }
    g_source_remove(tick);
    return met;
  }

  host::linux_host::ProcessRegistry registry;
  host::linux_host::LinuxProcessSystem system{host::Environment{}, registry};
};

INSTANTIATE_TYPED_TEST_SUITE_P(Linux, ChildProcessContract, LinuxChildHostContract);

}  // namespace
}  // namespace pellix::testing
