#pragma once

#include <optional>
#include <string>

#include "host/system.h"
#include "host/windows/windows_log.h"

namespace pellix::host::windows_host {

// The bundle is the folder of the running executable (GetModuleFileNameW): node.exe beside pellix.exe,
// the resources in the folder "resources" beside them. Paths in UTF-8 with '\' as Windows gives them.
class ExecutableBundle final : public Bundle {
 public:
  std::optional<std::string> executablePath() const override;
  std::optional<std::string> resourcePath() const override;
};

// GetFileAttributesW. An executable file is a file (not a folder) with the extension .exe; a path without
// an extension names the ".exe" file, as the child process reads it.
class WindowsFileSystem final : public FileSystem {
 public:
  // '\' between the names, and ".exe" added to a name without an extension.
  std::string executableFile(const std::string& path) const override;
  bool isExecutableFile(const std::string& path) const override;
  bool fileExists(const std::string& path) const override;
};

// Standard error, or, given one, the log file that stands for it when the shell has none (started from
// Explorer or a link); and always the debugger's output (OutputDebugStringW).
class WindowsErrorLog final : public ErrorLog {
 public:
  explicit WindowsErrorLog(RotatingLogFile* log = nullptr) : log_(log) {}
  void writeLine(std::string_view text) override;

 private:
  RotatingLogFile* log_;
};

// True when the process has a standard error that leads somewhere (a console, a pipe, a file).
bool hasStandardError();

// Writes the text and a line feed to a standard handle: WriteConsoleW on a console, UTF-8 bytes otherwise.
// False when there is no such handle or the write failed.
bool writeStandardLine(unsigned long which, std::string_view text);

}  // namespace pellix::host::windows_host
