#pragma once

#include <functional>
#include <string>
#include <vector>

typedef struct _GtkWidget GtkWidget;
typedef struct _AppIndicator AppIndicator;

namespace pellix::host::linux_host {

// One entry of the tray menu.
struct TrayEntry {
  bool separator = false;
  std::string title;
  std::function<void()> chosen;
};

// The parts of the shell that need a display: the modal alert and the tray icon with its menu. Without
// a display the alert goes to standard error and there is no tray. Main thread only.
class DesktopUi {
 public:
  DesktopUi() = default;
  // Releases the tray icon and its menu.
  ~DesktopUi();

  DesktopUi(const DesktopUi&) = delete;
  DesktopUi& operator=(const DesktopUi&) = delete;

  // Starts GTK when DISPLAY or WAYLAND_DISPLAY names a display that opens. Once; later calls repeat the
  // first answer.
  bool start();
  bool hasDisplay() const { return hasDisplay_; }

  // A modal dialog with one OK button that returns once dismissed; without a display, the two texts as
  // two lines on standard error.
  void runAlert(const std::string& messageText, const std::string& informativeText);
  // Ends a running alert as if dismissed; nothing otherwise.
  void dismissAlert();

  // Shows the entries in the tray icon's menu, replacing earlier ones. Nothing without a display.
  void setTrayMenu(std::vector<TrayEntry> entries);

 private:
  bool started_ = false;
  bool hasDisplay_ = false;
  GtkWidget* dialog_ = nullptr;  // the alert on screen, if any
  AppIndicator* indicator_ = nullptr;
  GtkWidget* trayMenu_ = nullptr;  // a reference of ours, besides the indicator's
};

}  // namespace pellix::host::linux_host
