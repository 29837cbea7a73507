#pragma once

#include <memory>
#include <string_view>

#include "host/system.h"

namespace pellix::host::windows_host {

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

// A program built for the GUI subsystem has no standard handles when started from a console: this joins
// the parent's console, if there is one, for each standard output that is missing. Handles the parent
// gave (a pipe, a file) stay as they are.
void attachParentConsole();

}  // namespace pellix::host::windows_host
