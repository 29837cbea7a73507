#pragma once

#include <memory>

#include "host/process.h"
#include "host/windows/windows_handle.h"

namespace pellix::host::windows_host {

// One end of an anonymous pipe. With a readability handler installed, a reader thread of its own blocks
// in ReadFile and calls the handler with each chunk it read (availableData() returns that chunk), and
// once more with nothing at the end; the thread ends after that call or when the handler is removed.
// Destroying the handle removes the handler and waits for a call in progress; a read in progress then
// finishes on the reader thread, which ends without calling anyone, and closes the pipe end.
class WindowsFileHandle final : public FileHandle {
 public:
  explicit WindowsFileHandle(UniqueHandle handle);
  ~WindowsFileHandle() override;

  WindowsFileHandle(const WindowsFileHandle&) = delete;
  WindowsFileHandle& operator=(const WindowsFileHandle&) = delete;

  void setReadabilityHandler(ReadabilityHandler handler) override;
  // On the reader thread inside the handler: the chunk it read. Elsewhere: one blocking ReadFile.
  Bytes availableData() override;
  void closeFile() override;

  // The handle for CreateProcessW, or null once closed.
  HANDLE native() const;

 private:
  struct State;
  // By value: the detached reader thread shares the ownership of the state.
  static void readLoop(std::shared_ptr<State> state);  // NOLINT(performance-unnecessary-value-param)

  std::shared_ptr<State> state_;
};

// An anonymous pipe (CreatePipe). Neither end is inheritable: the child gets a duplicate of its end.
class WindowsPipe final : public Pipe {
 public:
  WindowsPipe();
  FileHandle& fileHandleForReading() override { return *reading_; }
  FileHandle& fileHandleForWriting() override { return *writing_; }
  WindowsFileHandle& reading() { return *reading_; }
  WindowsFileHandle& writing() { return *writing_; }

 private:
  std::unique_ptr<WindowsFileHandle> reading_;
  std::unique_ptr<WindowsFileHandle> writing_;
};

}  // namespace pellix::host::windows_host
