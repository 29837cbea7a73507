#pragma once

#include <memory>
#include <string>
#include <vector>

#include "host/host.h"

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

  // Handles the command line and, as the instance, runs the message loop until the application ends.
  // Returns the exit status: 0 after a normal end (also for a launch that handed its work to the running
  // instance, and for --quit when none runs), 2 for a refused command line, 1 when the running instance
  // could not be reached.
  int run();

 private:
  struct Services;
  std::vector<std::string> arguments_;
  std::unique_ptr<Services> services_;
};

}  // namespace pellix::host::windows_host
