#pragma once

#include <memory>

#include "host/host.h"

namespace pellix::host::linux_host {

// The Linux platform as `main` sees it: the command line, the application object (LinuxApplication: a
// single instance per session, decided by a lock and served on the session bus, with GLib's main loop,
// GTK 3 for the alert and an Ayatana AppIndicator for the tray when a display is available) and the host
// services the core uses (the server started by spawnChild, pipes read on the main loop, libcurl for
// HTTP). This header includes nothing from those libraries.
class LinuxPlatform {
 public:
  // Makes the process safe to run (standard streams, SIGPIPE) and reads nothing yet: the command line is
  // handled by run().
  LinuxPlatform(int argc, char** argv);
  ~LinuxPlatform();

  LinuxPlatform(const LinuxPlatform&) = delete;
  LinuxPlatform& operator=(const LinuxPlatform&) = delete;

  Host& host();
  Application& application();

  // Handles the command line and runs the event loop until the application ends. Returns the exit
  // status: 0 after a normal end (also for a second launch that handed its work to the running
  // instance), 2 for a refused command line, 1 when the running instance could not be reached.
  int run();

 private:
  struct Services;
  std::unique_ptr<Services> services_;
};

}  // namespace pellix::host::linux_host
