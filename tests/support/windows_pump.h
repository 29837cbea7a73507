#pragma once

// Runs the Windows message loop in a test until a condition holds, bounded so that a broken test cannot hang.
#include <windows.h>

#include <chrono>
#include <functional>

namespace pellix::test_support {

// Dispatches the thread's messages until `done` returns true or `bound` has passed; false when the time ran out.
inline bool pumpUntil(const std::function<bool()>& done, std::chrono::seconds bound = std::chrono::seconds(30)) {
  const auto limit = std::chrono::steady_clock::now() + bound;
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

}  // namespace pellix::test_support
