#pragma once

#include <chrono>
#include <functional>

namespace pellix::host {

using Task = std::function<void()>;

// The queue of tasks that run on the main thread, in the order they were posted. Delays and deadlines are
// counted on the queue's monotonic clock, which never moves when the wall clock is set or stepped (time
// sync after a resume, a user changing the date).
class MainQueue {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~MainQueue() = default;

  // Runs `task` on the main thread after every task already queued. Safe to call from any thread.
  virtual void async(Task task) = 0;

  // Runs `task` on the main thread no earlier than `delay` from now on the monotonic clock.
  // Main thread only.
  virtual void asyncAfter(std::chrono::milliseconds delay, Task task) = 0;

  // The current time on the clock that asyncAfter counts on. Any thread.
  virtual TimePoint now() const = 0;
};

}  // namespace pellix::host
