#pragma once

#include <chrono>
#include <functional>

namespace pellix::host {

using Task = std::function<void()>;

// The queue of tasks that run on the main thread, in the order they were posted.
class MainQueue {
 public:
  virtual ~MainQueue() = default;

  // Runs `task` on the main thread after every task already queued. Safe to call from any thread.
  virtual void async(Task task) = 0;

  // Runs `task` on the main thread no earlier than `delay` from now on the monotonic clock.
  // Main thread only.
  virtual void asyncAfter(std::chrono::milliseconds delay, Task task) = 0;
};

// The wall clock. The monotonic clock is only seen through MainQueue::asyncAfter.
class WallClock {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  virtual ~WallClock() = default;
  virtual TimePoint now() const = 0;
};

}  // namespace pellix::host
