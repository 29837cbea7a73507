#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/host.h"
#include "host/shared/command_line.h"

namespace pellix::host::windows_host {

// The Windows platform as `main` sees it: the command line, one instance per user session (a named mutex
// and a named pipe), the application object (WindowsApplication: the thread's message loop, the tray, the
// alert) and the host services the core uses (a child in a job object, pipes read by threads, WinHTTP).
class WindowsPlatform {
 public:
  // `arguments`: the command line after the program name, in UTF-8. Reads nothing yet.
  explicit WindowsPlatform(std::vector<std::string> arguments);
  ~WindowsPlatform();

  WindowsPlatform(const WindowsPlatform&) = delete;
  WindowsPlatform& operator=(const WindowsPlatform&) = delete;

  Host& host();
  Application& application();

  // The launch's decision (host/shared/launch_sequence.h), before the delegate is made: an exit status when
  // this launch is done (0 also for a launch that handed its work to the running instance, and for --quit
  // when none runs; 2 for a refused command line; 1 when the running instance could not be reached); none
  // when it runs as the instance.
  std::optional<int> decide();
  // As the instance: runs the message loop until the application ends. Returns the exit status.
  int run();

 private:
  struct Services;
  std::vector<std::string> arguments_;
  std::unique_ptr<Services> services_;
  CommandLine command_;
};

}  // namespace pellix::host::windows_host
