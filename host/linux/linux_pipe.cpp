#include "host/linux/linux_pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>
#include <utility>

namespace pellix::host::linux_host {

namespace {

constexpr std::size_t kMaxRead = 64 * 1024;

std::array<int, 2> makePipeDescriptors() {
  std::array<int, 2> fds{-1, -1};
  if (::pipe2(fds.data(), O_CLOEXEC) != 0) return {-1, -1};
  return fds;
}

}  // namespace

LinuxFileHandle::LinuxFileHandle(int fd) : fd_(fd) {}

LinuxFileHandle::~LinuxFileHandle() {
  std::unique_lock lock(mutex_);
  stopReader(lock);
  if (reader_.joinable()) reader_.join();  // a reader that ended after its handler was removed
  if (fd_ >= 0) ::close(fd_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

int LinuxFileHandle::descriptor() const {
  std::lock_guard lock(mutex_);
  return fd_;
}

void LinuxFileHandle::setReadabilityHandler(ReadabilityHandler handler) {
  std::unique_lock lock(mutex_);
  if (!handler) {
    handler_.reset();
    if (readerRunning_) wakeReader();
    return;
  }
  handler_ = std::make_shared<const ReadabilityHandler>(std::move(handler));
  // A running reader takes the new handler for its next call.
  if (readerRunning_ || fd_ < 0 || stopping_) return;
  // A reader that ended after its handler was removed has passed its last use of the lock; it is not
  // this thread, as only a running reader calls handlers.
  if (reader_.joinable()) reader_.join();
  if (wakeFd_ < 0) {
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) {
      handler_.reset();
      return;
    }
  }
  readerRunning_ = true;
  try {
    reader_ = std::thread(&LinuxFileHandle::readLoop, this);
  } catch (const std::system_error&) {
    readerRunning_ = false;
    handler_.reset();
  }
}

Bytes LinuxFileHandle::availableData() {
  const int fd = descriptor();
  if (fd < 0) return {};
  std::uint8_t buffer[kMaxRead];
  for (;;) {
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    // Any other error ends the data, like the end of file.
    if (count <= 0) return {};
    return Bytes(buffer, buffer + count);
  }
}

void LinuxFileHandle::closeFile() {
  std::unique_lock lock(mutex_);
  if (fd_ < 0) return;
  // The reader must not poll or read a descriptor number that may be reused once it is closed.
  stopReader(lock);
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
}

void LinuxFileHandle::stopReader(std::unique_lock<std::mutex>& lock) {
  if (!readerRunning_) return;
  stopping_ = true;
  wakeReader();
  // Called from inside the handler, the reader sees `stopping_` or the closed descriptor once the
  // handler returns.
  if (reader_.get_id() == std::this_thread::get_id()) return;
  lock.unlock();
  reader_.join();
  lock.lock();
}

void LinuxFileHandle::wakeReader() {
  const std::uint64_t one = 1;
  // The counter cannot overflow in practice; a full counter still leaves the reader woken.
  [[maybe_unused]] const ssize_t written = ::write(wakeFd_, &one, sizeof one);
}

void LinuxFileHandle::readLoop() {
  for (;;) {
    int fd;
    {
      std::lock_guard lock(mutex_);
      if (stopping_ || !handler_ || fd_ < 0) {
        readerRunning_ = false;
        return;
      }
      fd = fd_;
    }
    pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    const int ready = ::poll(fds, 2, -1);
    if (ready < 0 && errno != EINTR) {
      // Only a lack of kernel memory makes poll fail here; try again rather than lose the data.
      continue;
    }
    std::shared_ptr<const ReadabilityHandler> handler;
    {
      std::lock_guard lock(mutex_);
      if (ready > 0 && (fds[1].revents & POLLIN) != 0) {
        std::uint64_t count;
        [[maybe_unused]] const ssize_t drained = ::read(wakeFd_, &count, sizeof count);
      }
      if (stopping_ || !handler_ || fd_ < 0) {
        readerRunning_ = false;
        return;
      }
      // Data, the end (POLLHUP) and errors all count as readable: the handler finds out by reading.
      if (ready <= 0 || fds[0].revents == 0) continue;
      handler = handler_;
    }
    (*handler)(*this);
  }
}

LinuxPipe::LinuxPipe() : LinuxPipe(makePipeDescriptors()) {}

LinuxPipe::LinuxPipe(std::array<int, 2> fds) : writing_(fds[1]), reading_(fds[0]) {}

}  // namespace pellix::host::linux_host
