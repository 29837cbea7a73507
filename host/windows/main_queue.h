#pragma once

#include <windows.h>

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <utility>

#include "host/main_queue.h"

namespace pellix::host::windows_host {

// The main queue on the Win32 message loop of the thread that made it. Tasks wait in a locked deque; the
// first one posted to an empty deque posts one private message to a message-only window, whose handler
// runs the tasks queued at that moment, so any thread can post and the message queue never fills up.
// Delayed tasks wait in a map ordered by due time and then by posting order, behind one SetTimer timer set
// for the earliest; now() is std::chrono::steady_clock (QueryPerformanceCounter), the clock the due times
// are compared on, so a timer that fires a little early only re-arms. Destroying the queue drops the tasks
// that have not run.
class WindowsMainQueue final : public MainQueue {
 public:
  WindowsMainQueue();
  ~WindowsMainQueue() override;

  WindowsMainQueue(const WindowsMainQueue&) = delete;
  WindowsMainQueue& operator=(const WindowsMainQueue&) = delete;

  void async(Task task) override;
  void asyncAfter(std::chrono::milliseconds delay, Task task) override;
  TimePoint now() const override { return std::chrono::steady_clock::now(); }

  // While held, no task runs, also when a modal loop (the alert's) dispatches messages; released, what
  // waited runs in order. Main thread only.
  void hold(bool held);

 private:
  static LRESULT CALLBACK windowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  void runQueued();
  void runDue();
  void armTimer();

  HWND window_ = nullptr;
  std::mutex mutex_;
  std::deque<Task> queued_;  // guarded by mutex_
  bool held_ = false;
  std::map<std::pair<TimePoint, std::uint64_t>, Task> delayed_;
  std::uint64_t nextSequence_ = 0;
};

}  // namespace pellix::host::windows_host
