#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "host/application.h"
#include "host/linux/desktop_ui_module.h"
#include "host/system.h"

namespace pellix::host::linux_host {

// The parts of the shell that need a display: the modal alert and the tray icon with the application's
// menu. When a display is named, the GTK code (GtkDesktopUi) is loaded from the display module beside the
// executable; without a display (or without the module) the alert goes to standard error and there is no
// tray. Main thread only.
class LazyDesktopUi {
 public:
  // `errors` takes what is said when there is no display; it must outlive this object.
  explicit LazyDesktopUi(ErrorLog& errors);
  ~LazyDesktopUi();

  LazyDesktopUi(const LazyDesktopUi&) = delete;
  LazyDesktopUi& operator=(const LazyDesktopUi&) = delete;

  // Loads the display module and starts GTK when a display is named and opens. Once; later calls repeat
  // the first answer.
  bool start();
  bool hasDisplay() const { return display_ != nullptr; }

  // A modal dialog with one OK button that returns once dismissed; without a display, the two texts as
  // two lines on standard error.
  void runAlert(const std::string& messageText, const std::string& informativeText);
  // Ends a running alert as if dismissed; nothing otherwise.
  void dismissAlert();

  // Shows the menu's items in the tray icon's menu, replacing earlier ones; choosing item i calls
  // `choose(i)`. Nothing without a display.
  void setTrayMenu(const Menu& menu, const std::function<void(std::size_t)>& choose);

 private:
  ErrorLog& errors_;
  bool started_ = false;
  std::unique_ptr<DesktopUi> display_;
};

}  // namespace pellix::host::linux_host
