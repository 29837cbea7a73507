#pragma once

#include <pthread.h>

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

#include "host/linux/glib_ptr.h"
#include "host/linux/scoped_fd.h"
#include "host/system.h"

namespace pellix::host::linux_host {

// Routes the messages of GLib and of every library on it (GIO, GTK, the tray) into the error log, which
// never waits for a reader: GLib's own writer would write them to standard error and wait, on the main loop,
// for a terminal stopped with Ctrl-S or a full pipe. Messages are filtered as GLib's own writer does
// (G_MESSAGES_DEBUG) and formatted as it does, one line each; `g_printerr` goes the same way.
//
// A message on the main thread goes to the log at once. One from another thread (GDBus's, a worker's) waits
// in a bounded queue, and a byte in a pipe watched on the main context brings it to the log there, in order;
// beyond kQueueBound bytes the messages are counted and the count follows. A fatal message, after which
// GLib ends the process, is also tried once at once on standard error, without waiting.
//
// GLib takes one writer per process, for good: the first of these objects installs it; while none exists, a
// message gets that one try on standard error and nothing more. Made and destroyed on the main thread.
class GLibLogRoute {
 public:
  static constexpr std::size_t kQueueBound = std::size_t{64} * 1024;

  // The log and `context` (null: the default main context) must outlive this.
  explicit GLibLogRoute(ErrorLog& errors, GMainContext* context = nullptr);
  // From now on GLib's messages get only the one try on standard error.
  ~GLibLogRoute();
  GLibLogRoute(const GLibLogRoute&) = delete;
  GLibLogRoute& operator=(const GLibLogRoute&) = delete;

  // One formatted message, from any thread.
  void write(std::string_view line, bool fatal);

 private:
  static gboolean onQueued(gint fd, GIOCondition condition, gpointer data);
  void writeQueued();

  ErrorLog& errors_;
  pthread_t mainThread_;
  ScopedFd wakeRead_;
  ScopedFd wakeWrite_;
  GUniquePtr<GSource> wakeSource_;
  std::mutex mutex_;
  std::string queued_;            // under mutex_: lines from other threads, each with its line feed
  std::size_t droppedLines_ = 0;  // under mutex_
};

}  // namespace pellix::host::linux_host
