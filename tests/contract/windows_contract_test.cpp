// The contracts every host keeps, on the Windows host (under Wine on the build machines): the main queue
// on this thread's message loop, and the command line.
#include <windows.h>

#include <chrono>
#include <functional>

#include "host/windows/command_line.h"
#include "host/windows/windows_main_queue.h"
#include "tests/contract/main_queue_contract.h"
#include "tests/contract/url_contract.h"

namespace pellix::testing {
namespace {

struct WindowsHostContract {
  static host::CommandLine parseLink(const std::string& text) {
    return host::windows_host::parseCommandLine({"--", text});
  }

  host::MainQueue& queue() { return mainQueue; }

  // Runs the message loop until `done` or 30 s; the bound only keeps a broken test from hanging.
  bool runUntil(const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
      if (std::chrono::steady_clock::now() > limit) return false;
      MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
      MSG message;
      while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
      }
    }
    return true;
  }

  host::windows_host::WindowsMainQueue mainQueue;
};

INSTANTIATE_TYPED_TEST_SUITE_P(Windows, UrlContract, WindowsHostContract);
INSTANTIATE_TYPED_TEST_SUITE_P(Windows, MainQueueContract, WindowsHostContract);

}  // namespace
}  // namespace pellix::testing
