#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <thread>

#include "host/process.h"

namespace pellix::host::linux_host {

// One end of a pipe, owning its file descriptor.
//
// A readability handler is run by a reader thread of this handle: the thread waits in poll() for the
// descriptor to become readable (data or end) or for a wake-up on an eventfd, and calls the handler
// each time the descriptor is readable. The thread ends when the handler is removed, when the handle
// is closed or when it is destroyed; a handler that does not read keeps being called, as a readable
// descriptor stays readable.
//
// setReadabilityHandler() and closeFile() may be called from the thread that owns the handle (the
// main thread) and from inside the handler. closeFile() and the destructor wait for a handler call in
// progress on another thread to return, so a handler must not wait for the thread that closes or
// destroys its handle. The handle must not be destroyed from inside its own handler.
class LinuxFileHandle final : public FileHandle {
 public:
  // Takes ownership of `fd`; -1 makes a handle that is closed from the start.
  explicit LinuxFileHandle(int fd);
  // Stops the reader thread (without waiting for the writer to close its end) and closes the descriptor.
  ~LinuxFileHandle() override;

  LinuxFileHandle(const LinuxFileHandle&) = delete;
  LinuxFileHandle& operator=(const LinuxFileHandle&) = delete;

  void setReadabilityHandler(ReadabilityHandler handler) override;
  // Blocks until data or the end is there, like read(2).
  Bytes availableData() override;
  // Closes the descriptor once; later calls do nothing.
  void closeFile() override;

  // The descriptor, or -1 once closed. It stays owned by this handle.
  int descriptor() const;

 private:
  void readLoop();
  // Ends the reader thread and waits for it, unless called on it. Takes and gives back `lock`.
  void stopReader(std::unique_lock<std::mutex>& lock);
  void wakeReader();

  mutable std::mutex mutex_;
  int fd_;
  // Held by shared pointer so that a handler removing or replacing itself stays alive until its call returns.
  std::shared_ptr<const ReadabilityHandler> handler_;
  std::thread reader_;
  bool readerRunning_ = false;  // set before the thread starts, cleared by the thread as its last act
  bool stopping_ = false;       // closeFile() or the destructor asked the reader to end
  int wakeFd_ = -1;             // eventfd, created with the first reader
};

// A pipe made with pipe2(O_CLOEXEC). If the system refuses to make one, both ends are closed from the
// start: reading gives the end of data at once and a launch with the pipe fails.
class LinuxPipe final : public Pipe {
 public:
  LinuxPipe();

  LinuxFileHandle& fileHandleForReading() override { return reading_; }
  LinuxFileHandle& fileHandleForWriting() override { return writing_; }

 private:
  explicit LinuxPipe(std::array<int, 2> fds);

  // The read end is destroyed first, so closing the write end never makes a last handler call.
  LinuxFileHandle writing_;
  LinuxFileHandle reading_;
};

}  // namespace pellix::host::linux_host
