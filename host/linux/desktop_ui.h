#pragma once

#include <memory>
#include <string>
#include <vector>

#include "host/linux/desktop_ui_module.h"

namespace pellix::host::linux_host {

// The parts of the shell that need a display: the modal alert and the tray icon with its menu. When a
// display is named, the GTK code is loaded from the display module beside the executable; without a
// display (or without the module) the alert goes to standard error and there is no tray. Main thread only.
class DesktopUi {
 public:
  DesktopUi();
  ~DesktopUi();

  DesktopUi(const DesktopUi&) = delete;
  DesktopUi& operator=(const DesktopUi&) = delete;

  // Loads the display module and starts GTK when DISPLAY or WAYLAND_DISPLAY names a display that opens.
  // Once; later calls repeat the first answer.
  bool start();
  bool hasDisplay() const { return display_ != nullptr; }

  // A modal dialog with one OK button that returns once dismissed; without a display, the two texts as
  // two lines on standard error.
  void runAlert(const std::string& messageText, const std::string& informativeText);
  // Ends a running alert as if dismissed; nothing otherwise.
  void dismissAlert();

  // Shows the entries in the tray icon's menu, replacing earlier ones. Nothing without a display.
  void setTrayMenu(std::vector<TrayEntry> entries);

 private:
  bool started_ = false;
  std::unique_ptr<DisplayUi> display_;
};

}  // namespace pellix::host::linux_host
