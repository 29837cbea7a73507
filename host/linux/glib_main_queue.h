#pragma once

#include <glib.h>

#include <chrono>
#include <deque>
#include <map>
#include <mutex>

#include "host/main_queue.h"

namespace pellix::host::linux_host {

// The main queue on a GLib main context: one custom source serves every task, so posting costs a lock
// and, only when the queue was empty, one wake-up of the context. With nothing queued the source has
// no ready time and the loop sleeps. Delayed tasks wait on GLib's monotonic clock.
//
// The source does not recurse: while a task runs a nested loop (a modal dialog), further tasks wait
// until it returns, so tasks never interleave.
class GlibMainQueue final : public MainQueue {
 public:
  // Attaches to `context`, or to the default main context when it is null.
  explicit GlibMainQueue(GMainContext* context = nullptr);
  // Detaches the source. Tasks that have not run yet are dropped without running.
  ~GlibMainQueue() override;

  GlibMainQueue(const GlibMainQueue&) = delete;
  GlibMainQueue& operator=(const GlibMainQueue&) = delete;

  // Any thread.
  void async(Task task) override;
  // Any thread, although the shell only delays tasks from the main thread.
  void asyncAfter(std::chrono::milliseconds delay, Task task) override;

 private:
  struct QueueSource;
  static gboolean dispatch(GSource* source, GSourceFunc callback, gpointer userData);
  void runDueTasks();
  void rearmLocked();

  std::mutex mutex_;
  std::deque<Task> ready_;
  // Keyed by due time in microseconds of g_get_monotonic_time(); equal keys keep posting order.
  std::multimap<gint64, Task> delayed_;
  // True while the source is already due at once, so further posts need not wake the context again.
  bool wakeRequested_ = false;
  GSource* source_;
};

}  // namespace pellix::host::linux_host
