#include "host/linux/linux_pipe.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <utility>

namespace pellix::host::linux_host {
namespace {

constexpr std::size_t kMaxRead = std::size_t{128} * 1024;

std::array<int, 2> makePipeDescriptors() {
  std::array<int, 2> fds{-1, -1};
  if (::pipe2(fds.data(), O_CLOEXEC) != 0) return {-1, -1};
  return fds;
}

}  // namespace

LinuxFileHandle::LinuxFileHandle(int fd) : fd_(fd) {}

LinuxFileHandle::~LinuxFileHandle() {
  removeWatch();
  if (fd_ >= 0) ::close(fd_);
}

void LinuxFileHandle::setReadabilityHandler(ReadabilityHandler handler) {
  if (!handler) {
    handler_.reset();
    removeWatch();
    return;
  }
  handler_ = std::make_shared<const ReadabilityHandler>(std::move(handler));
  // A closed handle is never readable again; a watch in place calls the new handler from now on.
  if (fd_ < 0 || watch_) return;
  // Data, the end (HUP) and errors all count as readable: the handler finds out by reading.
  watch_.reset(g_unix_fd_source_new(fd_, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR)));
  g_source_set_callback(watch_.get(), G_SOURCE_FUNC(&LinuxFileHandle::onReadable), this, nullptr);
  g_source_attach(watch_.get(), nullptr);
}

gboolean LinuxFileHandle::onReadable(gint /*fd*/, GIOCondition /*condition*/, gpointer data) {
  auto* self = static_cast<LinuxFileHandle*>(data);
  GSource* const current = g_main_current_source();
  const std::shared_ptr<const ReadabilityHandler> handler = self->handler_;
  if (handler) (*handler)(*self);
  // The handler may have removed this watch (and perhaps made a new one) or closed the handle.
  return self->watch_.get() == current ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

void LinuxFileHandle::removeWatch() { watch_.reset(); }

Bytes LinuxFileHandle::availableData() {
  if (fd_ < 0) return {};
  // Read straight into the bytes handed on, sized to what the pipe holds (at most kMaxRead): a buffer of
  // kMaxRead for every read would be cleared and faulted in page by page, for a line of a few bytes.
  // Nothing queued while readable means the end, which a read of one byte finds (or data that came since).
  std::size_t size = kMaxRead;
  if (int queued = 0; ::ioctl(fd_, FIONREAD, &queued) == 0) {
    size = queued > 0 ? std::min(static_cast<std::size_t>(queued), kMaxRead) : 1;
  }
  Bytes buffer(size);
  for (;;) {
    const ssize_t count = ::read(fd_, buffer.data(), buffer.size());
    if (count < 0 && errno == EINTR) continue;
    // Any other error ends the data, like the end of file.
    if (count <= 0) return {};
    buffer.resize(static_cast<std::size_t>(count));
    return buffer;
  }
}

void LinuxFileHandle::closeFile() {
  if (fd_ < 0) return;
  // The watch must not poll a descriptor number that may be reused once it is closed.
  removeWatch();
  ::close(fd_);
  fd_ = -1;
}

LinuxPipe::LinuxPipe() : LinuxPipe(makePipeDescriptors()) {}

LinuxPipe::LinuxPipe(std::array<int, 2> fds) : writing_(fds[1]), reading_(fds[0]) {}

}  // namespace pellix::host::linux_host
