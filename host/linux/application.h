#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/application.h"
#include "host/linux/glib_ptr.h"
#include "host/linux/hand_over_socket.h"
#include "host/linux/instance_lock.h"
#include "host/linux/lazy_desktop_ui.h"
#include "host/linux/process_registry.h"
#include "host/linux/session_module.h"
#include "host/shared/launch_sequence.h"
#include "host/system.h"

namespace pellix::host::linux_host {

// The application object on Linux: one instance per session, decided by the instance lock, with GLib's main
// loop. It supplies the launch sequence's hooks (host/shared/launch_sequence.h): the flock lock and the
// hand-over socket beside it (other launches' requests), served from before the server's launch; after the
// server's launch the session module and its name on the session bus (the desktop's requests), where it
// serves org.freedesktop.Application (Activate, Open, ActivateAction) and its actions "open" and "quit"
// (org.gtk.Actions); the module opens the browser too. It turns the platform's events into the shared
// Application's operations: every request, from the socket or the bus, goes through the admission rules
// around serveHandOver; the termination signals (SIGTERM, SIGINT, SIGHUP) are a termination request. From
// the start of a quit it closes its socket, gives its name up and refuses further work. The alert and the
// tray come from LazyDesktopUi. Main thread only.
class LinuxApplication final : public Application, public LaunchHooks, private SessionRequests {
 public:
  // `gdkGlSetHere`: the shell set GDK_GL for itself, so programs it opens must not inherit it. `processes`
  // keeps the books on the programs it opens; `errors` takes the instance's lines. Both must outlive it.
  // `activationToken`: the desktop's token that this launch was started with, if any.
  LinuxApplication(bool gdkGlSetHere, ProcessRegistry& processes, ErrorLog& errors,
                   std::optional<std::string> activationToken);
  ~LinuxApplication() override;

  LinuxApplication(const LinuxApplication&) = delete;
  LinuxApplication& operator=(const LinuxApplication&) = delete;

  // --- The launch sequence's hooks ---
  ErrorLog& errors() override { return errors_; }
  void writeStandard(Stream stream, const std::string& text) override;
  // The flock lock and the socket; none, with the reason said, when no private folder for them can be had.
  std::optional<LaunchPorts> openLaunchPorts(const HandOverWork& work) override;
  // Listens on the socket beside the lock, when this process holds it; keeps `serve` for the bus too.
  bool listen(HandOverServe serve) override;
  // Once it has asked for its name on the bus, which holds the desktop's messages for the name's owner.
  bool desktopReachesInstance() override { return registered_; }
  Application& application() override { return *this; }
  void runEventLoop() override;

 private:
  // The answer to a request from another launch (the socket) or the desktop (the bus), with the activation
  // token it carries.
  host::HandOverReply serveWithToken(const HandOverWork& work, std::optional<std::string> activationToken,
                                     const host::HandOverSender& sender);
  // Each once, and in this order: the server is what the user waits for; both may come earlier, from an
  // alert at launch.
  void registerOnBus();
  void startDisplay();
  // Watches SIGTERM, SIGINT and SIGHUP on the main loop and unblocks them; once.
  void watchStopSignals();
  // Opens the files of the modules this build loads later (the session, the display, HTTP) while they are still this
  // build's; once, before the first load.
  void pinModules();

  void endRunImpl() override;
  void runModalAlertImpl(const std::string& messageText, const std::string& informativeText) override;
  void openUrlImpl(const Url& url) override;
  void setMainMenuImpl(const Menu& menu) override;
  void terminationStartedImpl() override;

  host::HandOverReply serveRequest(const HandOverWork& work, std::optional<std::string> activationToken,
                                   bool answerAwaited) override;
  static gboolean onTerminationSignal(gpointer data);

  const bool gdkGlSetHere_;
  ProcessRegistry& processes_;
  ErrorLog& errors_;
  std::unique_ptr<InstanceLock> lock_;
  std::unique_ptr<LaunchLock> launchLock_;                // over lock_
  std::unique_ptr<HandOverChannel> channel_;              // the socket beside lock_, as a launch reaches it
  std::unique_ptr<HandOverSocketServer> handOverSocket_;  // after lock_, whose folder it uses
  HandOverServe serve_;                                   // every request's answer, with the admission rules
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
