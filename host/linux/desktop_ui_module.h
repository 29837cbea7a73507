#pragma once

// The interface between the shell and its display module (libpellix-desktop-ui.so), which holds the GTK
// and AppIndicator code. The shell loads the module only when a display is named, so that without one
// none of GTK's libraries are loaded at all. No GTK types appear here.

#include <functional>
#include <string>
#include <vector>

namespace pellix::host::linux_host {

// One entry of the tray menu.
struct TrayEntry {
  bool separator = false;
  std::string title;  // with '_' before its access key; "__" is a '_' of the title
  std::function<void()> chosen;
  bool middleClick = false;  // a middle click on the tray icon chooses this entry too
};

// The alert and the tray on an open display. Main thread only.
class DesktopUi {
 public:
  virtual ~DesktopUi() = default;

  // A modal dialog with one OK button that returns once dismissed.
  virtual void runAlert(const std::string& messageText, const std::string& informativeText) = 0;
  // Ends a running alert as if dismissed; nothing otherwise.
  virtual void dismissAlert() = 0;
  // Shows the entries in the tray icon's menu, replacing earlier ones.
  virtual void setTrayMenu(std::vector<TrayEntry> entries) = 0;
};

// The module's one entry point: starts GTK on the display that DISPLAY or WAYLAND_DISPLAY names and
// returns a new GtkDesktopUi, or nullptr when that display does not open. Called once.
using DesktopUiFactory = DesktopUi* (*)();
inline constexpr char kDesktopUiModule[] = "pellix-desktop-ui";
inline constexpr char kDesktopUiFactory[] = "pellix_desktop_ui_new";

}  // namespace pellix::host::linux_host
