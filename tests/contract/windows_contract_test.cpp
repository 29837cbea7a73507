// The contracts every host keeps, on the Windows host (under Wine on the build machines): the main queue
// on this thread's message loop, the command line, and child processes of the helper program
// (tests/windows/child_helper.cpp, beside the test program).
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "host/windows/command_line.h"
#include "host/windows/main_queue.h"
#include "host/windows/process_system.h"
#include "host/windows/windows_text.h"
#include "tests/contract/child_process_contract.h"
#include "tests/contract/main_queue_contract.h"
#include "tests/contract/url_contract.h"
#include "tests/support/windows_pump.h"

namespace pellix::testing {
namespace {

struct WindowsHostContract {
  static host::CommandLine parseLink(const std::string& text) {
    return host::windows_host::parseCommandLine({"--", text});
  }

  host::MainQueue& queue() { return mainQueue; }

  // Runs the message loop until `done` or 30 s; the bound only keeps a broken test from hanging.
  bool runUntil(const std::function<bool()>& done) { return test_support::pumpUntil(done); }

  host::windows_host::WindowsMainQueue mainQueue;
};

struct WindowsChildHostContract {
  host::ProcessSystem& processes() { return system; }
  static host::ChildConfiguration helper(std::vector<std::string> arguments) {
    wchar_t path[MAX_PATH];
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    host::ChildConfiguration configuration;
    configuration.executable =
        host::windows_host::narrow((std::filesystem::path(path).parent_path() / L"windows_child_helper.exe").native());
    configuration.arguments = std::move(arguments);
    configuration.workingDirectory = std::filesystem::temp_directory_path().generic_string();
    return configuration;
  }
  // A Windows program needs SystemRoot to load the system's libraries; nothing else is given.
  host::Environment environment() {
    host::Environment given;
    for (const auto& [name, value] : system.environment()) {
      if (_stricmp(name.c_str(), "SystemRoot") == 0) given.emplace(name, value);
    }
    return given;
  }
  static void started(host::ChildProcess& /*child*/) {}
  bool runUntil(const std::function<bool()>& done) { return loop.runUntil(done); }

  WindowsHostContract loop;
  host::windows_host::WindowsProcessSystem system{loop.mainQueue};
};

INSTANTIATE_TYPED_TEST_SUITE_P(Windows, UrlContract, WindowsHostContract);
INSTANTIATE_TYPED_TEST_SUITE_P(Windows, ChildProcessContract, WindowsChildHostContract);
INSTANTIATE_TYPED_TEST_SUITE_P(Windows, MainQueueContract, WindowsHostContract);

}  // namespace
}  // namespace pellix::testing
