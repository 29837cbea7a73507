#pragma once

#include <glib.h>

#include <functional>
#include <string>

#include "host/linux/glib_ptr.h"
#include "host/linux/scoped_fd.h"

namespace pellix::host::linux_host {

// Writes to a descriptor that other processes may share (standard output, standard error) without ever
// blocking the calling thread and without changing the descriptor's open file description, which the
// others share: a pipe or terminal is written through a second description of its own, opened from
// /proc/self/fd and non-blocking; a socket with MSG_DONTWAIT; anything else (a regular file) only after
// poll reports it writable, at most PIPE_BUF bytes at a time. The kind of output is probed at the first
// write. SIGPIPE must be ignored by the process so that a closed pipe does not end it.
class NonBlockingWriter {
 public:
  enum class Progress {
    kDone,     // everything was written
    kWaiting,  // the output takes no more now; the rest is still in the text
    kFailed,   // the output failed (a closed pipe, a full disk); nothing more will be taken
  };

  // Watches attach to `context` (null: the default main context), which must outlive the writer.
  explicit NonBlockingWriter(int fd, GMainContext* context = nullptr) : fd_(fd), context_(context) {}
  // Stops watching; writes nothing more.
  ~NonBlockingWriter() = default;
  NonBlockingWriter(const NonBlockingWriter&) = delete;
  NonBlockingWriter& operator=(const NonBlockingWriter&) = delete;

  // Writes as much of `text` as the output takes now and removes it from the front of `text`; `progressed`
  // tells whether any byte was taken.
  Progress writeSome(std::string& text, bool& progressed);
  // Calls `writable` on the context each time the output may take more, until stopWatching().
  void watch(std::function<void()> writable);
  void stopWatching();
  bool watching() const { return static_cast<bool>(writable_); }

 private:
  // The number of bytes written, 0 when the output takes nothing now, -1 when it failed.
  long writeWithoutWaiting(const char* data, std::size_t size);
  static gboolean onWritable(gint fd, GIOCondition condition, gpointer data);

  int fd_;
  GMainContext* context_;
  bool probed_ = false;
  ScopedFd ownDescription_;  // a non-blocking description of the same pipe or terminal
  bool socket_ = false;
  std::function<void()> onWritable_;
  GUniquePtr<GSource> writable_;
};

}  // namespace pellix::host::linux_host
