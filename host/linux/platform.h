#pragma once

#include <memory>
#include <optional>

#include "host/host.h"
#include "host/shared/command_line.h"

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

  // The launch's decision (host/shared/launch_sequence.h), before the delegate is made: an exit status when
  // this launch is done (0 also for a launch that handed its work to the running instance, 2 for a refused
  // command line, 1 when the running instance could not be reached); none when it runs as the instance.
  std::optional<int> decide();
  // As the instance: runs the event loop until the application ends. Returns the exit status.
  int run();

 private:
  struct Services;
  std::unique_ptr<Services> services_;
  CommandLine command_;
};

}  // namespace pellix::host::linux_host
