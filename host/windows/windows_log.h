#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "host/windows/windows_handle.h"

namespace pellix::host::windows_host {

// Where a Pellix started from Explorer or a link (which has no standard error) leaves its failures and
// its server's standard error: "<folder>\pellix.log", with the one before it kept as "pellix.1.log". When
// a line would take the file past `limit` bytes, the file becomes pellix.1.log (replacing the older one)
// and a new one starts, so the two never hold much more than twice the limit (three times while a reader
// that does not share deletion keeps the file from moving; lines beyond that are dropped). Each line starts with the
// local time.
//
// Lines are written by a thread of its own, so a slow disk never blocks the caller. At most a few thousand
// lines wait; more are counted, and the count is written once there is room again. Destroying the log
// waits up to two seconds for what is waiting, then drops the rest; lines from its pipes after that are
// dropped too.
class RotatingLogFile {
 public:
  static constexpr std::uint64_t kDefaultLimit = std::uint64_t{1024} * 1024;

  // Creates the folder when the first line is written.
  explicit RotatingLogFile(std::wstring folder, std::uint64_t limit = kDefaultLimit);
  ~RotatingLogFile();

  RotatingLogFile(const RotatingLogFile&) = delete;
  RotatingLogFile& operator=(const RotatingLogFile&) = delete;

  // Any thread.
  void writeLine(std::string_view text);

  // The writing end of a new pipe (not inheritable) whose lines go to the log, each after `prefix`: for a
  // child's standard error. A thread of its own reads the pipe until every copy of this end is closed.
  // Null when no pipe could be made.
  UniqueHandle pipeWriter(std::string prefix);

  // "%LOCALAPPDATA%\Pellix\logs"; empty when Windows does not name the folder.
  static std::wstring defaultFolder();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace pellix::host::windows_host
