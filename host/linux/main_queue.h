#pragma once

#include <glib.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "host/linux/glib_ptr.h"
#include "host/main_queue.h"

namespace pellix::host::linux_host {

// The main queue on a GLib main context: one custom source serves every task, so posting costs a lock
// and, only when the queue was empty, one wake-up of the context. With nothing queued the source has
// no ready time and the loop sleeps. Delayed tasks wait on GLib's monotonic clock.
//
// The source does not recurse: while a task runs a nested loop (a modal dialog), further tasks wait
// until it returns, so tasks never interleave.
//
// Another thread that posts while many tasks wait (a producer of data faster than the main thread) first
// waits a little for the main thread to catch up, so the queue, and with it the memory that the posted
// data holds, stays bounded. The wait is bounded in time too: a main thread that runs no tasks (a
// nested loop, the end of the run) slows such a poster down but never deadlocks it.
class LinuxMainQueue final : public MainQueue {
 public:
  // Attaches to `context`, or to the default main context when it is null.
  explicit LinuxMainQueue(GMainContext* context = nullptr);
  // Detaches the source. Tasks that have not run yet are dropped without running.
  ~LinuxMainQueue() override;

  LinuxMainQueue(const LinuxMainQueue&) = delete;
  LinuxMainQueue& operator=(const LinuxMainQueue&) = delete;

  // Any thread.
  void async(Task task) override;
  // Any thread, although the shell only delays tasks from the main thread.
  void asyncAfter(std::chrono::milliseconds delay, Task task) override;
  // g_get_monotonic_time(), the clock the delayed tasks wait on (CLOCK_MONOTONIC, as steady_clock).
  TimePoint now() const override;

 private:
  struct QueueSource;
  static gboolean dispatch(GSource* source, GSourceFunc callback, gpointer userData);
  void runDueTasks();
  void rearmLocked();

  std::mutex mutex_;
  std::condition_variable room_;  // notified when `ready_` has gone down to half its bound
  std::deque<Task> ready_;
  // Keyed by due time in microseconds of g_get_monotonic_time(); equal keys keep posting order.
  std::multimap<gint64, Task> delayed_;
  // True while the source is already due at once, so further posts need not wake the context again.
  bool wakeRequested_ = false;
  GUniquePtr<GSource> source_;
  // The thread that made the queue, which runs its context; it never waits in async().
  const std::thread::id owner_ = std::this_thread::get_id();
};

}  // namespace pellix::host::linux_host
