/*
 * Reads and closes pipe ends through a State that the owner and its detached reader thread share,
 * so it outlives whichever goes first. setReadabilityHandler() starts readLoop(), which reads
 * without the lock, stores the chunk in the State and calls the handler, which fetches it with
 * availableData(). While that thread runs, closing is only requested and the thread does it at its
 * end, so the handle is not closed under a blocked ReadFile.
 */
#include "host/windows/pipe.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace pellix::host::windows_host {

namespace {

constexpr DWORD kChunkSize = 128 * 1024;

}  // namespace

struct WindowsFileHandle::State {
  std::mutex mutex;
  std::condition_variable callEnded;
  UniqueHandle handle;                 // closed by closeFile(), or by the reader thread when it ends
  WindowsFileHandle* owner = nullptr;  // null once the owner is destroyed
  ReadabilityHandler handler;          // the installed handler
  bool readerRunning = false;          // a reader thread is running
  bool closeRequested = false;         // closeFile() came while the reader thread ran
  bool inCall = false;                 // the reader thread is calling the handler
  std::thread::id readerThread;        // the reader thread while it runs
  Bytes chunk;                         // what the reader thread read last, for availableData()
};

WindowsFileHandle::WindowsFileHandle(UniqueHandle handle) : state_(std::make_shared<State>()) {
  state_->handle = std::move(handle);
  state_->owner = this;
}

WindowsFileHandle::~WindowsFileHandle() {
  std::unique_lock<std::mutex> lock(state_->mutex);
  state_->handler = nullptr;
  state_->owner = nullptr;
  // A handler may destroy its own file handle; on the reader thread this wait would be for the
  // very call it is in, and would never end.
  if (state_->readerThread != std::this_thread::get_id()) {
    state_->callEnded.wait(lock, [this] { return !state_->inCall; });
  }
  if (state_->readerRunning) {
    state_->closeRequested = true;
  } else {
    state_->handle.reset();
  }
}

HANDLE WindowsFileHandle::native() const {
  const std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->handle.get();
}

void WindowsFileHandle::setReadabilityHandler(ReadabilityHandler handler) {
  const std::lock_guard<std::mutex> lock(state_->mutex);
  // With a reader already running, a new handler needs no new thread: readLoop() picks it up after
  // its next read.
  const bool start = handler && !state_->readerRunning && state_->handle.valid();
  state_->handler = std::move(handler);
  if (!start) return;
  // Set before the thread exists: from here on closeFile() only requests the close, so the handle
  // readLoop() copies stays open.
  state_->readerRunning = true;
  std::thread(&WindowsFileHandle::readLoop, state_).detach();
}

void WindowsFileHandle::readLoop(std::shared_ptr<State> state) {  // NOLINT(performance-unnecessary-value-param)
  {
    const std::lock_guard<std::mutex> lock(state->mutex);
    state->readerThread = std::this_thread::get_id();
  }
  HANDLE handle = nullptr;
  {
    const std::lock_guard<std::mutex> lock(state->mutex);
    handle = state->handle.get();
  }
  for (;;) {
    Bytes chunk(kChunkSize);
    DWORD read = 0;
    const BOOL ok = ReadFile(handle, chunk.data(), kChunkSize, &read, nullptr);
    // A zero-byte write by the other end reads as success with nothing: not the end.
    if (ok && read == 0) continue;
    // A failed read, such as the broken pipe after the last writer closed, becomes an empty chunk,
    // which the handler receives as the end.
    chunk.resize(ok ? read : 0);
    const bool end = chunk.empty();

    std::unique_lock<std::mutex> lock(state->mutex);
    // A copy, so that a handler which replaces or removes itself during the call does not destroy
    // the function being run.
    ReadabilityHandler handler = state->handler;
    if (!handler || state->owner == nullptr) break;
    state->chunk = std::move(chunk);
    state->inCall = true;
    WindowsFileHandle& owner = *state->owner;
    // The mutex is not recursive, and the handler calls back into methods that lock it, such as
    // availableData().
    lock.unlock();
    handler(owner);
    lock.lock();
    state->inCall = false;
    state->callEnded.notify_all();
    if (end) break;
  }
  const std::lock_guard<std::mutex> lock(state->mutex);
  state->readerRunning = false;
  state->readerThread = {};
  if (state->closeRequested) state->handle.reset();
}

Bytes WindowsFileHandle::availableData() {
  HANDLE handle = nullptr;
  {
    const std::lock_guard<std::mutex> lock(state_->mutex);
    // Moved out, so a second call within the same handler call returns nothing.
    if (state_->readerThread == std::this_thread::get_id()) return std::move(state_->chunk);
    // Elsewhere the running reader thread has the stream to itself; a second reader would take
    // bytes from it.
    if (state_->readerRunning) return {};
    handle = state_->handle.get();
  }
  Bytes chunk(kChunkSize);
  DWORD read = 0;
  if (handle == nullptr || !ReadFile(handle, chunk.data(), kChunkSize, &read, nullptr)) read = 0;
  chunk.resize(read);
  return chunk;
}

void WindowsFileHandle::closeFile() {
  const std::lock_guard<std::mutex> lock(state_->mutex);
  if (state_->readerRunning) {
    state_->closeRequested = true;
  } else {
    state_->handle.reset();
  }
}

WindowsPipe::WindowsPipe() {
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  // On failure both ends hold null: native() returns null, no reader thread starts and
  // availableData() returns nothing.
  if (!CreatePipe(&read, &write, nullptr, 0)) {
    read = nullptr;
    write = nullptr;
  }
  reading_ = std::make_unique<WindowsFileHandle>(UniqueHandle(read));
  writing_ = std::make_unique<WindowsFileHandle>(UniqueHandle(write));
}

}  // namespace pellix::host::windows_host
