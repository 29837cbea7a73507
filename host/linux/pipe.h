#pragma once

#include <glib.h>

#include <array>
#include <cstddef>
#include <memory>

#include "host/linux/glib_ptr.h"
#include "host/linux/scoped_fd.h"
#include "host/process.h"

namespace pellix::host::linux_host {

// One end of a pipe, owning its file descriptor.
//
// A readability handler is run by the main loop (the global default GMainContext, which the main
// thread runs): a watch on the descriptor calls it each time the descriptor is readable (data, the end
// or an error). The watch goes with the handler, when the handle is closed and when it is destroyed; a
// handler that does not read keeps being called, as a readable descriptor stays readable.
//
// Reading on the main loop rather than on a thread of its own costs no thread hand-off per chunk, and
// reads of up to 128 KiB (what `cat` reads at a time) halve the number of chunks: a server writing fast
// before its banner is read about as fast as `cat` would read it, with a chunk or two in memory at a time.
//
// The handle belongs to the thread that runs the default main context; everything, handler calls
// included, happens there, so it needs no lock. The handler may remove or replace itself and may close
// its own handle; it must not destroy it.
class LinuxFileHandle final : public FileHandle {
 public:
  // Takes ownership of `fd`; -1 makes a handle that is closed from the start.
  explicit LinuxFileHandle(int fd);
  // Removes the watch and closes the descriptor.
  ~LinuxFileHandle() override;

  LinuxFileHandle(const LinuxFileHandle&) = delete;
  LinuxFileHandle& operator=(const LinuxFileHandle&) = delete;

  void setReadabilityHandler(ReadabilityHandler handler) override;
  // Blocks until data or the end is there, like read(2).
  Bytes availableData() override;
  // Closes the descriptor once; later calls do nothing.
  void closeFile() override;

  // The descriptor, or -1 once closed. It stays owned by this handle.
  int descriptor() const { return fd_.get(); }

 private:
  static gboolean onReadable(gint fd, GIOCondition condition, gpointer data);
  void removeWatch();

  // The most one read takes, and the size of the first read and of one after a small read.
  static constexpr std::size_t kMaxRead = std::size_t{128} * 1024;
  static constexpr std::size_t kSmallRead = 4096;

  ScopedFd fd_;
  std::size_t nextRead_ = kSmallRead;  // the size of the next read's buffer
  // Held by shared pointer so that a handler removing or replacing itself stays alive until its call returns.
  std::shared_ptr<const ReadabilityHandler> handler_;
  GUniquePtr<GSource> watch_;
};

// A pipe made with pipe2(O_CLOEXEC). If the system refuses to make one, both ends are closed from the
// start: reading gives the end of data at once and a launch with the pipe fails.
class LinuxPipe final : public Pipe {
 public:
  LinuxPipe();

  LinuxFileHandle& fileHandleForReading() override { return reading_; }
  LinuxFileHandle& fileHandleForWriting() override { return writing_; }

 private:
  explicit LinuxPipe(std::array<ScopedFd, 2> fds);

  LinuxFileHandle writing_;
  LinuxFileHandle reading_;
};

}  // namespace pellix::host::linux_host
