#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/application.h"
#include "host/linux/command_line.h"
#include "host/linux/glib_ptr.h"
#include "host/linux/hand_over_socket.h"
#include "host/linux/instance_lock.h"
#include "host/linux/lazy_desktop_ui.h"
#include "host/linux/process_registry.h"
#include "host/linux/session_module.h"
#include "host/system.h"

namespace pellix::host::linux_host {

// The application object on Linux: one instance per session, decided by the instance lock, with GLib's main
// loop. The instance listens on the hand-over socket beside the lock (other launches' requests) before it
// starts its server, and only then loads the session module and takes its name on the session bus (the
// desktop's requests), where it serves org.freedesktop.Application (Activate, Open, ActivateAction) and its
// actions "open" and "quit" (org.gtk.Actions); the module opens the browser too. It turns the platform's
// events into the shared Application's operations: `Open` the links of another launch or of the desktop,
// `Activate` a reopen, "open" and "quit" and the termination signals (SIGTERM, SIGINT, SIGHUP) the menu's
// open item and a termination request. From the start of a quit it closes its socket, gives its name up and
// refuses further work. The alert and the tray come from LazyDesktopUi. Main thread only.
class LinuxApplication final : public Application, private SessionRequests {
 public:
  // `gdkGlSetHere`: the shell set GDK_GL for itself, so programs it opens must not inherit it. `processes`
  // keeps the books on the programs it opens; `errors` takes the instance's lines. Both must outlive it.
  // `activationToken`: the desktop's token that this launch was started with, if any.
  LinuxApplication(bool gdkGlSetHere, ProcessRegistry& processes, ErrorLog& errors,
                   std::optional<std::string> activationToken);
  ~LinuxApplication() override;

  LinuxApplication(const LinuxApplication&) = delete;
  LinuxApplication& operator=(const LinuxApplication&) = delete;

  // As the instance (this launch took the instance lock, at once or after the previous instance ended),
  // runs the event loop until the application ends; otherwise hands the request to the instance and
  // returns. `command` asks to start (with links) or to run the "open" action. Returns the exit status:
  // 0 after a normal end (also for a hand-over), 1 when the instance could not be reached or the lock
  // could not be had.
  int run(const CommandLine& command);

 private:
  int runInstance(const CommandLine& command);
  // The hand-over socket beside the lock, which this process holds; once, before the server's launch.
  void listenForLaunches();
  // The answer to a request that another launch sent over the socket.
  host::HandOverReply serveLaunch(const host::HandOverMessage& message);
  // Each once, and in this order: the server is what the user waits for; both may come earlier, from an
  // alert at launch.
  void registerOnBus();
  void startDisplay();
  // Watches SIGTERM, SIGINT and SIGHUP on the main loop and unblocks them; once.
  void watchStopSignals();
  // Opens the files of the modules this build loads later (the session, the display, HTTP) while they are still this
  // build's; once, before the first load.
  void pinModules();
  bool quitting() const { return replyPending() || ended(); }

  void endRunImpl() override;
  void runModalAlertImpl(const std::string& messageText, const std::string& informativeText) override;
  void openUrlImpl(const Url& url) override;
  void setMainMenuImpl(const Menu& menu) override;
  void terminationStartedImpl() override;

  SessionAnswer serveRequest(const HandOverWork& work, std::optional<std::string> activationToken,
                             bool answerAwaited) override;
  static gboolean onTerminationSignal(gpointer data);

  const bool gdkGlSetHere_;
  ProcessRegistry& processes_;
  ErrorLog& errors_;
  std::unique_ptr<InstanceLock> lock_;
  std::unique_ptr<HandOverSocketServer> handOverSocket_;  // after lock_, whose folder it uses
  bool registered_ = false;
  LazyDesktopUi ui_;  // after errors_, which it writes to
  bool displayStarted_ = false;
  bool modulesPinned_ = false;
  GUniquePtr<GMainLoop> loop_;
  std::vector<GUniquePtr<GSource>> signalSources_;
  // From the session module, once loaded (nothing when it is missing): the bus and the browser.
  std::unique_ptr<Session> session_;
  // The activation token of the latest request (this launch's own, until another arrives): the next browser
  // launch takes it, and a request without one clears it, so that no token serves two pages.
  std::optional<std::string> activationToken_;
};

}  // namespace pellix::host::linux_host
