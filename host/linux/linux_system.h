#pragma once

#include <optional>
#include <string>
#include <string_view>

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

// Standard output. A write that fails (a closed pipe, a full disk) is ignored: the shell's only line is
// informative. SIGPIPE must be ignored by the process so that a closed pipe does not end it.
class StdoutConsole final : public Console {
 public:
  void writeLine(std::string_view text) override;
};

}  // namespace pellix::host::linux_host
