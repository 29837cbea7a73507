#pragma once

#include <glib.h>

#include <optional>
#include <string>
#include <string_view>

#include "host/linux/nonblocking_writer.h"
#include "host/system.h"

namespace pellix::host::linux_host {

// The bundle is the folder of the running executable: the executable is /proc/self/exe resolved, and
// the resources are the folder "resources" beside it.
class ExecutableBundle final : public Bundle {
 public:
  std::optional<std::string> executablePath() const override;
  std::optional<std::string> resourcePath() const override;
};

class LinuxFileSystem final : public FileSystem {
 public:
  // A regular file, after following links, that this process may execute.
  bool isExecutableFile(const std::string& path) const override;
  // An entry of any kind, after following links.
  bool fileExists(const std::string& path) const override;
};

// Standard error, which a desktop session sends to the user's journal, written without ever blocking the
// main loop (NonBlockingWriter): what the output cannot take now waits, in order, and is written when it
// can take more, watched on the main loop. At most `bound` bytes wait (a line that comes to an empty wait
// is always taken): a line beyond that is dropped and counted, and once everything before has been
// written, one line says how many were dropped. A write that fails (a closed pipe) drops what waits.
class LinuxErrorLog final : public ErrorLog {
 public:
  static constexpr std::size_t kDefaultBound = std::size_t{64} * 1024;

  // The watch attaches to `context` (null: the default main context), which must outlive the log.
  explicit LinuxErrorLog(int fd = 2, std::size_t bound = kDefaultBound, GMainContext* context = nullptr);
  // Makes one last attempt to write what waits, without waiting.
  ~LinuxErrorLog() override;
  LinuxErrorLog(const LinuxErrorLog&) = delete;
  LinuxErrorLog& operator=(const LinuxErrorLog&) = delete;

  void writeLine(std::string_view text) override;
  // Whether text is still waiting for the output to take it.
  bool hasPendingText() const { return !pending_.empty(); }

 private:
  void writeWhatFits();

  NonBlockingWriter output_;
  std::size_t bound_;
  std::string pending_;
  std::size_t droppedLines_ = 0;
};

}  // namespace pellix::host::linux_host
