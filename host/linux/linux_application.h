#pragma once

#include <gio/gio.h>

#include <vector>

#include "host/application.h"
#include "host/linux/command_line.h"
#include "host/linux/glib_ptr.h"
#include "host/linux/lazy_desktop_ui.h"

namespace pellix::host::linux_host {

// The application object on Linux: a GApplication with a fixed id on the session bus, so that one Pellix
// runs per session, and GLib's main loop. It turns the platform's events into the shared Application's
// operations: `startup` is the end of launching, `open` the links of another launch or of the desktop,
// `activate` a reopen, the exported actions "open" and "quit" and the termination signals (SIGTERM, SIGINT,
// SIGHUP) the menu's open item and a termination request. The alert and the tray come from LazyDesktopUi.
// Main thread only.
class LinuxApplication final : public Application {
 public:
  // `gdkGlSetHere`: the shell set GDK_GL for itself, so programs it opens must not inherit it.
  explicit LinuxApplication(bool gdkGlSetHere);
  ~LinuxApplication() override;

  LinuxApplication(const LinuxApplication&) = delete;
  LinuxApplication& operator=(const LinuxApplication&) = delete;

  // Registers on the session bus and, as the primary instance, runs the event loop until the application
  // ends; as a remote instance, hands the request to the primary and returns. `command` asks to start
  // (with links) or to run the "open" action. Returns the exit status of the loop: 0 after a normal end
  // (also for a hand-over), 1 when registering failed.
  int run(const CommandLine& command);

 private:
  void endRunImpl() override;
  void runModalAlertImpl(const std::string& messageText, const std::string& informativeText) override;
  void openUrlImpl(const Url& url) override;
  void setMainMenuImpl(const Menu& menu) override;

  static void onStartup(GApplication* application, gpointer data);
  static void onActivate(GApplication* application, gpointer data);
  static void onOpen(GApplication* application, GFile** files, gint count, gchar* hint, gpointer data);
  static void onOpenAction(GSimpleAction* action, GVariant* parameter, gpointer data);
  static void onQuitAction(GSimpleAction* action, GVariant* parameter, gpointer data);
  static gboolean onTerminationSignal(gpointer data);

  void startup();
  void addAction(const char* name, GCallback activate);

  const bool gdkGlSetHere_;
  GRefPtr<GApplication> app_;
  LazyDesktopUi ui_;
  // The primary's own launch activates it once; that activation is not a reopen.
  bool ownActivationPending_ = false;
  std::vector<GUniquePtr<GSource>> signalSources_;
};

}  // namespace pellix::host::linux_host
