/*
 * Writes time-stamped lines to a log file of limited size on a background thread, so that callers
 * do not wait for the disk. writeLine() and the reader threads of pipeWriter() feed State::add(),
 * which fills a bounded deque; writeLoop() empties it and alone touches the file. The detached
 * threads share ownership of the State, so it outlives the RotatingLogFile. The destructor gives
 * the writer a limited time to finish, then closes the State to further lines.
 */
#include "host/windows/windows_log.h"

// clang-format off
#include <windows.h>
#include <shlobj.h>
// clang-format on

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include "host/windows/windows_text.h"

namespace pellix::host::windows_host {

namespace {

constexpr std::size_t kWaitingLimit = 4096;
// A longer line from the server is cut into pieces of this size.
constexpr std::size_t kLineLimit = 4096;
// The longest the destructor waits for the writer, so a stalled disk cannot hold up the exit.
constexpr auto kDrainWait = std::chrono::seconds(2);

std::string localTime() {
  SYSTEMTIME now{};
  GetLocalTime(&now);
  // "YYYY-MM-DD hh:mm:ss ", each field zero-padded to its width.
  const auto field = [](unsigned value, std::size_t width) {
    std::string text = std::to_string(value);
    // 7 at width 2 gives "07". The test keeps the unsigned subtraction from wrapping when the text
    // is already wider.
    return std::string(text.size() < width ? width - text.size() : 0, '0') + text;
  };
  return field(now.wYear, 4) + "-" + field(now.wMonth, 2) + "-" + field(now.wDay, 2) + " " + field(now.wHour, 2) + ":" +
         field(now.wMinute, 2) + ":" + field(now.wSecond, 2) + " ";
}

}  // namespace

struct RotatingLogFile::State {
  State(std::wstring folder, std::uint64_t limit) : folder(std::move(folder)), limit(limit) {}

  const std::filesystem::path folder;
  const std::uint64_t limit;

  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::string> lines;  // guarded by mutex
  std::size_t dropped = 0;        // guarded by mutex
  // True while the writer has a line that has left the deque but may not be in the file yet; an
  // empty deque alone does not mean all is written.
  bool writing = false;           // guarded by mutex
  bool closed = false;            // guarded by mutex

  // The writer thread's own.
  UniqueHandle file;
  // Bytes in the current file: read from the file by open(), then counted up by write().
  std::uint64_t size = 0;

  void add(const std::string& line) {
    {
      const std::lock_guard<std::mutex> lock(mutex);
      if (closed) return;
      // When full, the new line is the one lost, and it is only counted; writeLoop() reports the
      // count.
      if (lines.size() >= kWaitingLimit) {
        ++dropped;
        return;
      }
      // Stamped on arrival, not when written, so a slow disk does not shift the times.
      lines.push_back(localTime() + line + "\r\n");
    }
    changed.notify_all();
  }

  // Opens for appending, so a log from an earlier run goes on and its length counts towards the
  // limit. With an empty folder nothing opens and write() discards its lines. A failure to make
  // the folders shows up as a failed CreateFileW.
  bool open() {
    if (folder.empty()) return false;
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    file.reset(CreateFileW((folder / L"pellix.log").c_str(), FILE_APPEND_DATA,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr));
    LARGE_INTEGER length{};
    size = file && GetFileSizeEx(file.get(), &length) ? static_cast<std::uint64_t>(length.QuadPart) : 0;
    return file.valid();
  }

  void write(const std::string& line) {
    if (!file && !open()) return;
    // With a limit of 1000 and 950 bytes in the file, a line of 80 would make 1030, so the file
    // moves to pellix.1.log, replacing the one before. An empty file takes any line, as moving it
    // would gain no room for one longer than the limit.
    if (size > 0 && size + line.size() > limit) {
      file.reset();
      const bool moved = MoveFileExW((folder / L"pellix.log").c_str(), (folder / L"pellix.1.log").c_str(),
                                     MOVEFILE_REPLACE_EXISTING) != FALSE;
      if (!open()) return;
      // A reader that does not share deletion (an editor) keeps the file from moving: it grows up to twice
      // the limit, and then takes no more until it can move.
      if (!moved && size + line.size() > 2 * limit) return;
    }
    DWORD written = 0;
    if (WriteFile(file.get(), line.data(), static_cast<DWORD>(line.size()), &written, nullptr)) size += written;
  }

  static void writeLoop(const std::shared_ptr<State>& state) {
    std::unique_lock<std::mutex> lock(state->mutex);
    for (;;) {
      state->changed.wait(lock, [&] { return !state->lines.empty() || state->closed; });
      // Reached with an empty deque only once closed; lines still waiting at that point would be
      // written first.
      if (state->lines.empty()) return;
      std::string line = std::move(state->lines.front());
      state->lines.pop_front();
      const std::size_t dropped = std::exchange(state->dropped, 0);
      state->writing = true;
      // The file is written without the lock, so add() is not held up by the disk.
      lock.unlock();
      if (dropped > 0) {
        state->write(localTime() + "pellix: " + std::to_string(dropped) + " line(s) of the log dropped\r\n");
      }
      state->write(line);
      lock.lock();
      state->writing = false;
      // The destructor waits on this same condition for the deque to be empty and the write
      // finished.
      state->changed.notify_all();
    }
  }

  // Splits the pipe's bytes into lines, holding an unfinished one in `pending` until its line feed
  // or the end: "ab\r\ncd" logs "ab" and keeps "cd". The loop ends when ReadFile fails, as it does
  // once no writing handle is left open.
  static void readLoop(const std::shared_ptr<State>& state, UniqueHandle pipe, const std::string& prefix) {
    std::string pending;
    char buffer[4096];
    DWORD read = 0;
    while (ReadFile(pipe.get(), buffer, sizeof(buffer), &read, nullptr) && read > 0) {
      pending.append(buffer, read);
      std::size_t start = 0;
      for (std::size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n', start)) {
        std::size_t stop = end;
        if (stop > start && pending[stop - 1] == '\r') --stop;
        state->add(prefix + pending.substr(start, stop - start));
        start = end + 1;
      }
      pending.erase(0, start);
      // What remains here has no line feed, so this bounds the memory a writer that never sends
      // one can take: 4000 bytes kept plus 4096 read log one piece and leave 4000.
      while (pending.size() >= kLineLimit) {
        state->add(prefix + pending.substr(0, kLineLimit));
        pending.erase(0, kLineLimit);
      }
    }
    if (!pending.empty()) state->add(prefix + pending);
  }
};

RotatingLogFile::RotatingLogFile(std::wstring folder, std::uint64_t limit)
    : state_(std::make_shared<State>(std::move(folder), limit)) {
  std::thread([state = state_] { State::writeLoop(state); }).detach();
}

RotatingLogFile::~RotatingLogFile() {
  std::unique_lock<std::mutex> lock(state_->mutex);
  state_->changed.wait_for(lock, kDrainWait, [this] { return state_->lines.empty() && !state_->writing; });
  // After a timeout the lines still waiting are given up. `closed` then ends the writer thread and
  // makes add() ignore pipe readers that are still running.
  state_->lines.clear();
  state_->closed = true;
  lock.unlock();
  state_->changed.notify_all();
}

void RotatingLogFile::writeLine(std::string_view text) { state_->add(std::string(text)); }

// The caller owns the returned writing end, and the reader thread lives until that end and its
// duplicates are closed. Empty when the pipe cannot be made.
UniqueHandle RotatingLogFile::pipeWriter(std::string prefix) {
  HANDLE reading = nullptr;
  HANDLE writing = nullptr;
  if (!CreatePipe(&reading, &writing, nullptr, 0)) return {};
  UniqueHandle writer(writing);
  std::thread([state = state_, pipe = UniqueHandle(reading), prefix = std::move(prefix)]() mutable {
    State::readLoop(state, std::move(pipe), prefix);
  }).detach();
  return writer;
}

std::wstring RotatingLogFile::defaultFolder() {
  wchar_t* path = nullptr;
  std::wstring folder;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_DEFAULT, nullptr, &path))) {
    folder = (std::filesystem::path(path) / L"Pellix" / L"logs").native();
  }
  // The path must be freed whether or not the call succeeded, and null is allowed. On failure the
  // folder stays empty, which open() takes as no log file.
  CoTaskMemFree(path);
  return folder;
}

}  // namespace pellix::host::windows_host
