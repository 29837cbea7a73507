/*
 * Queues lines for standard output and writes them on a detached thread, and connects missing
 * standard handles to the parent's console. writeLine adds to the queue and wakes the writer,
 * which takes the lines in order. One condition variable serves both directions: new work for the
 * writer, and progress for a destructor waiting for the queue to drain.
 */
#include "host/windows/console.h"

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "host/windows/system.h"

namespace pellix::host::windows_host {

namespace {

bool isHandle(HANDLE handle) { return handle != nullptr && handle != INVALID_HANDLE_VALUE; }

}  // namespace

void attachParentConsole() {
  const bool outputMissing = !isHandle(GetStdHandle(STD_OUTPUT_HANDLE));
  const bool errorMissing = !isHandle(GetStdHandle(STD_ERROR_HANDLE));
  if (!outputMissing && !errorMissing) return;
  if (!AttachConsole(ATTACH_PARENT_PROCESS)) return;
  auto open = [](DWORD which) {
    const HANDLE handle = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      nullptr, OPEN_EXISTING, 0, nullptr);
    if (isHandle(handle)) SetStdHandle(which, handle);
  };
  if (outputMissing) open(STD_OUTPUT_HANDLE);
  if (errorMissing) open(STD_ERROR_HANDLE);
}

struct WindowsConsole::State {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::string> lines;
  // True while a line has left the queue but is not yet written; without it an empty queue would
  // look finished too early. Guarded by the mutex, like the queue.
  bool writing = false;
};

WindowsConsole::WindowsConsole() : state_(std::make_shared<State>()) {
  // The thread's loop has no exit, so it holds its own reference to the state, which must outlive
  // the console object.
  std::thread([state = state_] {
    std::unique_lock<std::mutex> lock(state->mutex);
    for (;;) {
      state->changed.wait(lock, [&] { return !state->lines.empty(); });
      std::string line = std::move(state->lines.front());
      state->lines.pop_front();
      state->writing = true;
      // Unlocked for the write, so a blocked output does not hold up writeLine.
      lock.unlock();
      writeStandardLine(STD_OUTPUT_HANDLE, line);
      lock.lock();
      state->writing = false;
      state->changed.notify_all();
    }
  }).detach();
}

WindowsConsole::~WindowsConsole() {
  std::unique_lock<std::mutex> lock(state_->mutex);
  const bool done = state_->changed.wait_for(lock, std::chrono::seconds(2),
                                             [this] { return state_->lines.empty() && !state_->writing; });
  if (done) return;
  // A line still being written is not counted: one stuck and three queued reports 3.
  const std::size_t dropped = state_->lines.size();
  state_->lines.clear();
  lock.unlock();
  writeStandardLine(STD_ERROR_HANDLE,
                    "pellix: standard output took nothing for 2 s; " + std::to_string(dropped) + " line(s) dropped");
}

void WindowsConsole::writeLine(std::string_view text) {
  {
    const std::lock_guard<std::mutex> lock(state_->mutex);
    state_->lines.emplace_back(text);
  }
  state_->changed.notify_all();
}

}  // namespace pellix::host::windows_host
