#include "host/linux/pipe.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

namespace pellix::host::linux_host {
namespace {

// The read end, then the write end; neither if the system refuses.
std::array<ScopedFd, 2> makePipeDescriptors() {
  int fds[2] = {-1, -1};
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  return {ScopedFd(fds[0]), ScopedFd(fds[1])};
}

}  // namespace

LinuxFileHandle::LinuxFileHandle(int fd) : fd_(fd) {}

LinuxFileHandle::~LinuxFileHandle() {
  // The watch goes before the descriptor it polls.
  removeWatch();
}

void LinuxFileHandle::setReadabilityHandler(ReadabilityHandler handler) {
  if (!handler) {
    handler_.reset();
    removeWatch();
    return;
  }
  handler_ = std::make_shared<const ReadabilityHandler>(std::move(handler));
  // A closed handle is never readable again; a watch in place calls the new handler from now on.
  if (!fd_ || watch_) return;
  // Data, the end (HUP) and errors all count as readable: the handler finds out by reading.
  watch_.reset(g_unix_fd_source_new(fd_.get(), static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR)));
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
  if (!fd_) return {};
  // Read straight into the bytes handed on, into a buffer of kSmallRead until a read fills one, then of
  // kMaxRead until a read takes less than kSmallRead again. A first buffer of kMaxRead would be cleared
  // and faulted in page by page for the few bytes of a readiness banner; asking the pipe how much it
  // holds would cost a system call per read, which slows a flood.
  const std::size_t size = nextRead_;
  Bytes buffer(size);
  for (;;) {
    const ssize_t count = ::read(fd_.get(), buffer.data(), buffer.size());
    if (count < 0 && errno == EINTR) continue;
    // Any other error ends the data, like the end of file.
    if (count <= 0) return {};
    const auto taken = static_cast<std::size_t>(count);
    if (taken == size) {
      nextRead_ = kMaxRead;
    } else if (taken < kSmallRead) {
      nextRead_ = kSmallRead;
    }
    buffer.resize(taken);
    return buffer;
  }
}

void LinuxFileHandle::closeFile() {
  if (!fd_) return;
  // The watch must not poll a descriptor number that may be reused once it is closed.
  removeWatch();
  fd_.reset();
}

LinuxPipe::LinuxPipe() : LinuxPipe(makePipeDescriptors()) {}

LinuxPipe::LinuxPipe(std::array<ScopedFd, 2> fds) : writing_(fds[1].release()), reading_(fds[0].release()) {}

}  // namespace pellix::host::linux_host
