#pragma once

#include <glib.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "host/linux/glib_ptr.h"
#include "host/system.h"

namespace pellix::host::linux_host {

// The bundle is the folder of the running executable: the executable is /proc/self/exe resolved, and
// the resources are the folder "resources" beside it.
class ExecutableBundle final : public Bundle {
 public:
  std::optional<std::string> executablePath() const override;
  std::optional<std::string> resourcePath() const override;
};

class PosixFileSystem final : public FileSystem {
 public:
  // A regular file, after following links, that this process may execute.
  bool isExecutableFile(const std::string& path) const override;
  // An entry of any kind, after following links.
  bool fileExists(const std::string& path) const override;
};

// Standard output, written without ever blocking the main loop: a line is written as far as the output
// takes it at once, and the rest when the output can take more, watched on the main loop. A line that
// the output takes no byte of for `dropAfter` (nobody reads the pipe) is dropped with a note on
// standard error, and so is one still pending when the console is destroyed, after one last attempt.
// A write that fails (a closed pipe, a full disk) drops the line silently: the shell's only line is
// informative. SIGPIPE must be ignored by the process so that a closed pipe does not end it.
//
// The descriptor's own open file description, which other processes share, is never made
// non-blocking. A pipe or terminal is written through a second description of its own, opened from
// /proc/self/fd and non-blocking; a socket with MSG_DONTWAIT; anything else (a regular file) only after
// poll reports it writable, at most PIPE_BUF bytes at a time.
class StdoutConsole final : public Console {
 public:
  static constexpr std::chrono::seconds kDefaultDropAfter{10};

  // `fd` is the output, `notesFd` where dropped text is reported; the watches attach to `context` (null:
  // the default main context), which must outlive the console.
  explicit StdoutConsole(int fd = 1, int notesFd = 2, std::chrono::milliseconds dropAfter = kDefaultDropAfter,
                         GMainContext* context = nullptr);
  // Makes one last attempt to write what is pending, without waiting; reports what remains as dropped.
  ~StdoutConsole() override;
  StdoutConsole(const StdoutConsole&) = delete;
  StdoutConsole& operator=(const StdoutConsole&) = delete;

  void writeLine(std::string_view text) override;
  // Whether text is still waiting for the output to take it.
  bool hasPendingText() const { return !pending_.empty(); }

 private:
  enum class Progress { kDone, kWaiting, kFailed };

  Progress writeWhatFits();
  long writeWithoutWaiting(const char* data, std::size_t size);
  void watch();
  void armDeadline();
  void stopWatching();
  void drop();
  static gboolean onWritable(gint fd, GIOCondition condition, gpointer data);
  static gboolean onDeadline(gpointer data);

  int fd_;
  int notesFd_;
  std::chrono::milliseconds dropAfter_;
  GMainContext* context_;
  bool probed_ = false;
  int ownDescription_ = -1;  // a non-blocking description of the same pipe or terminal
  bool socket_ = false;
  std::string pending_;
  GUniquePtr<GSource> writable_;
  GUniquePtr<GSource> deadline_;
};

// Standard error, which a desktop session sends to the user's journal. A failed write is ignored.
class StderrLog final : public ErrorLog {
 public:
  void writeLine(std::string_view text) override;
};

}  // namespace pellix::host::linux_host
