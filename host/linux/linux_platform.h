#pragma once

#include <memory>

#include "host/host.h"

namespace pellix::host::linux_host {

// The Linux platform: a GApplication on the session bus with GLib's main loop, GTK 3 for the alert and
// an Ayatana AppIndicator for the tray when a display is available, GSubprocess for the child and
// libcurl for HTTP. This header includes nothing from those libraries.
class LinuxPlatform {
 public:
  // Reads nothing yet: the command line is handled by run().
  LinuxPlatform(int argc, char** argv);
  ~LinuxPlatform();

  LinuxPlatform(const LinuxPlatform&) = delete;
  LinuxPlatform& operator=(const LinuxPlatform&) = delete;

  Host& host();
  Application& application();

  // Handles the command line and runs the event loop until the application ends. Returns the exit
  // status of the loop: 0 after a normal end (also for a second launch that handed its work to the
  // running instance), 2 for a refused command line.
  int run();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pellix::host::linux_host
