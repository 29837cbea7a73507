#pragma once

#include <memory>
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

// Standard output, written by a thread of its own so that a slow or unread pipe never blocks the caller:
// to a console with WriteConsoleW, to anything else (a pipe, a file) as UTF-8 bytes. Without a standard
// output the line is dropped. Destroying the console waits up to two seconds for pending lines, then
// drops the rest with a note on standard error.
class WindowsConsole final : public Console {
 public:
  WindowsConsole();
  ~WindowsConsole() override;

  WindowsConsole(const WindowsConsole&) = delete;
  WindowsConsole& operator=(const WindowsConsole&) = delete;

  void writeLine(std::string_view text) override;

 private:
  struct State;
  std::shared_ptr<State> state_;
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

// A program built for the GUI subsystem has no standard handles when started from a console: this joins
// the parent's console, if there is one, for each standard output that is missing. Handles the parent
// gave (a pipe, a file) stay as they are.
void attachParentConsole();

}  // namespace pellix::host::windows_host
