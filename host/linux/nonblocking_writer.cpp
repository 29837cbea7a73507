#include "host/linux/nonblocking_writer.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <utility>

namespace pellix::host::linux_host {

namespace {

// A description of its own for the pipe or terminal that `fd` is, non-blocking; none for other kinds of
// file or when it cannot be opened (a pipe without a reader, one of another user). Opening a pipe's
// /proc/self/fd entry opens the pipe itself, not a copy.
ScopedFd openOwnDescription(int fd) {
  struct stat status {};
  if (fstat(fd, &status) != 0 || (!S_ISFIFO(status.st_mode) && !isatty(fd))) return ScopedFd();
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  return ScopedFd(open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
}

bool isSocket(int fd) {
  struct stat status {};
  return fstat(fd, &status) == 0 && S_ISSOCK(status.st_mode);
}

}  // namespace

NonBlockingWriter::Progress NonBlockingWriter::writeSome(std::string& text, bool& progressed) {
  progressed = false;
  if (!probed_) {
    probed_ = true;
    ownDescription_ = openOwnDescription(fd_);
    socket_ = !ownDescription_ && isSocket(fd_);
  }
  while (!text.empty()) {
    const long written = writeWithoutWaiting(text.data(), text.size());
    if (written < 0) return Progress::kFailed;
    if (written == 0) return Progress::kWaiting;
    text.erase(0, static_cast<std::size_t>(written));
    progressed = true;
  }
  return Progress::kDone;
}

long NonBlockingWriter::writeWithoutWaiting(const char* data, std::size_t size) {
  ssize_t written = 0;
  if (ownDescription_) {
    written = write(ownDescription_.get(), data, size);
  } else if (socket_) {
    written = send(fd_, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
  } else {
    pollfd output{.fd = fd_, .events = POLLOUT, .revents = 0};
    if (poll(&output, 1, 0) != 1) return 0;
    // A pipe that poll calls writable takes PIPE_BUF bytes without waiting.
    written = write(fd_, data, std::min<std::size_t>(size, PIPE_BUF));
  }
  if (written >= 0) return written;
  return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
}

void NonBlockingWriter::watch(std::function<void()> writable) {
  onWritable_ = std::move(writable);
  const int watched = ownDescription_ ? ownDescription_.get() : fd_;
  writable_.reset(g_unix_fd_source_new(watched, static_cast<GIOCondition>(G_IO_OUT | G_IO_ERR | G_IO_HUP)));
  g_source_set_callback(writable_.get(), G_SOURCE_FUNC(&NonBlockingWriter::onWritable), this, nullptr);
  g_source_attach(writable_.get(), context_);
}

void NonBlockingWriter::stopWatching() { writable_.reset(); }

gboolean NonBlockingWriter::onWritable(gint /*fd*/, GIOCondition /*condition*/, gpointer data) {
  auto* self = static_cast<NonBlockingWriter*>(data);
  // The callback may stop the watch, which destroys this source: it keeps running to its end, and a
  // destroyed source is not called again.
  const std::function<void()> writable = self->onWritable_;
  writable();
  return G_SOURCE_CONTINUE;
}

}  // namespace pellix::host::linux_host
