#include "host/linux/application.h"

#include <glib-unix.h>
#include <pthread.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>

#include "host/linux/desktop_ui_module.h"
#include "host/linux/file_watches.h"
#include "host/linux/hand_over_channel.h"
#include "host/linux/hand_over_socket.h"
#include "host/linux/http_module.h"
#include "host/linux/module_loader.h"
#include "host/linux/process_registry.h"
#include "host/linux/step_stamp.h"
#include "host/localized.h"
#include "host/shared/instance_launch.h"

namespace pellix::host::linux_host {

namespace {

using host::HandOverAnswer;
using host::HandOverWork;

// The signals that ask the shell to quit in order.
constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};

sigset_t stopSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : kStopSignals) sigaddset(&set, signal);
  return set;
}

}  // namespace

LinuxApplication::LinuxApplication(bool gdkGlSetHere, ProcessRegistry& processes, ErrorLog& errors,
                                   std::optional<std::string> activationToken)
    : gdkGlSetHere_(gdkGlSetHere),
      processes_(processes),
      errors_(errors),
      ui_(errors),
      activationToken_(std::move(activationToken)) {}

LinuxApplication::~LinuxApplication() = default;

void LinuxApplication::writeStandard(Stream stream, const std::string& text) {
  // Standard error is the error log's: a line there goes through it, in order with every other.
  if (stream == Stream::kError) {
    errors_.writeLine(text);
    return;
  }
  std::fprintf(stdout, "%s\n", text.c_str());
}

std::optional<LaunchPorts> LinuxApplication::openLaunchPorts(const HandOverWork& work) {
  std::string error;
  lock_ = InstanceLock::open(error);
  if (!lock_) {
    // The socket lives beside the lock file: an instance without a folder for them serves none. Nobody else
    // can keep Pellix from starting by holding a lock, either: the launch runs alone.
    errors_.writeLine(work.kind == HandOverWork::Kind::kQuit
                          ? "pellix: cannot reach a running Pellix: no private folder for the instance lock (" + error +
                                ")"
                          : "pellix: no private folder for the instance lock (" + error +
                                "); running alone, without looking for another Pellix");
    return std::nullopt;
  }
  launchLock_ = makeLaunchLock(*lock_);
  // A quit opens no page: it carries no token.
  channel_ = makeSocketChannel(*lock_, work.kind == HandOverWork::Kind::kQuit ? std::nullopt : activationToken_);
  return LaunchPorts{*launchLock_, *channel_, errors_, [] { return std::chrono::steady_clock::now(); }};
}

bool LinuxApplication::listen(HandOverServe serve) {
  serve_ = std::move(serve);
  // A stop request that comes before its sources exist waits, blocked, and is handled once they do: GLib
  // watches signals on a thread of its own, whose start can follow the server's.
  const sigset_t stopSignals = stopSignalSet();
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // Running alone (no private folder): nobody can reach this instance but the desktop, on the bus.
  if (!lock_ || !lock_->held()) return true;
  std::string error;
  handOverSocket_ = HandOverSocketServer::listen(
      *lock_,
      [this](const host::HandOverMessage& message, const host::HandOverSender& sender) {
        return serveWithToken(host::workOf(message), host::activationTokenOf(message), sender);
      },
      error);
  // The instance runs on without it: the desktop still reaches it on the bus.
  if (!handOverSocket_) errors_.writeLine("pellix: " + error + "; other launches cannot reach this Pellix");
  return true;
}

void LinuxApplication::runEventLoop() {
  watchStopSignals();
  pinModules();
  // While the server starts. Messages that arrive meanwhile wait in the connection for the main loop.
  registerOnBus();
  startDisplay();
  if (!ended()) {
    loop_.reset(g_main_loop_new(nullptr, FALSE));
    g_main_loop_run(loop_.get());
  }
  // The replies and the release of the name leave before the process does.
  if (session_) session_->flush();
}

host::HandOverReply LinuxApplication::serveWithToken(const HandOverWork& work,
                                                     std::optional<std::string> activationToken,
                                                     const host::HandOverSender& sender) {
  // The page that this request opens (at once, or once its links have been handled) takes its token; a
  // request without one clears an earlier request's. A quit opens no page and leaves the token alone; work
  // not taken leaves it as it was.
  std::optional<std::string> earlierToken = activationToken_;
  if (work.kind != HandOverWork::Kind::kQuit) activationToken_ = std::move(activationToken);
  host::HandOverReply reply =
      serve_ ? serve_(work, sender) : host::HandOverReply{HandOverAnswer::kFailed, "Pellix has not started yet"};
  if (reply.answer != HandOverAnswer::kTaken) activationToken_ = std::move(earlierToken);
  return reply;
}

void LinuxApplication::watchStopSignals() {
  if (!signalSources_.empty()) return;
  for (const int signal : kStopSignals) {
    GUniquePtr<GSource> source(g_unix_signal_source_new(signal));
    g_source_set_callback(source.get(), &LinuxApplication::onTerminationSignal, this, nullptr);
    g_source_attach(source.get(), nullptr);
    signalSources_.push_back(std::move(source));
  }
  const sigset_t stopSignals = stopSignalSet();
  pthread_sigmask(SIG_UNBLOCK, &stopSignals, nullptr);
}

void LinuxApplication::pinModules() {
  if (std::exchange(modulesPinned_, true)) return;
  pinModuleFiles({kSessionModule, kDesktopUiModule, kHttpModule});
}

void LinuxApplication::registerOnBus() {
  if (std::exchange(registered_, true)) return;
  // GIO and the libraries it brings are loaded here, after the server's launch.
  std::string error;
  const auto factory = reinterpret_cast<SessionFactory>(loadModuleSymbol(kSessionModule, kSessionFactory, error));
  if (factory == nullptr) {
    // A broken installation: the instance still runs and serves its server, but says why it cannot be
    // reached by other launches and cannot open the browser.
    errors_.writeLine("pellix: " + fillIn(localized("no session bus name and no browser: %s"), {error}));
    return;
  }
  session_.reset(factory(*this, errors_));
  session_->registerOnBus();
  // A quit that began before the name was taken gives it up again.
  if (quitting()) terminationStartedImpl();
}

void LinuxApplication::startDisplay() {
  if (std::exchange(displayStarted_, true)) return;
  ui_.start();
  if (!mainMenu().items.empty()) setMainMenuImpl(mainMenu());
}

void LinuxApplication::terminationStartedImpl() {
  // From here on the instance takes no new work. Without its socket and its name, later requests go to the
  // next instance: a launch waits for the lock, and the bus starts a new one for the desktop's messages.
  if (handOverSocket_) handOverSocket_->stopListening();
  if (session_) session_->releaseName();
  // The kernel frees them now, while the server drains, rather than in this process's exit.
  removeFileWatches();
}

host::HandOverReply LinuxApplication::serveRequest(const HandOverWork& work, std::optional<std::string> activationToken,
                                                   bool answerAwaited) {
  // A request that reached this instance after its quit began (it was sent before the name was given up), or
  // while its alert is up, is refused by the shared rules, never handed to a server that is stopping or
  // missing. A sender that waits for the answer sees the refusal; for one that does not, the links are named
  // on standard error as dropped.
  // A method call waits for its answer while it is served.
  host::HandOverReply reply = serveWithToken(work, std::move(activationToken), host::WaitingSender());
  if (!answerAwaited && (reply.answer == HandOverAnswer::kRefused || reply.answer == HandOverAnswer::kFailed)) {
    // Written by this instance, in its own language.
    const char* pattern = reply.answer == HandOverAnswer::kRefused
                              ? localized("dropped the link to %s: Pellix is quitting")
                              : localized("dropped the link to %s: Pellix could not start");
    for (const Url& url : parseUrls(work.links)) errors_.writeLine("pellix: " + fillIn(pattern, {linkLabel(url)}));
  }
  return reply;
}

gboolean LinuxApplication::onTerminationSignal(gpointer data) {
  static_cast<LinuxApplication*>(data)->terminate();
  return G_SOURCE_CONTINUE;
}

void LinuxApplication::setMainMenuImpl(const Menu& menu) {
  // Before the display has started, the menu waits in mainMenu() for it.
  if (!displayStarted_) return;
  ui_.setTrayMenu(menu, [this](std::size_t index) { chooseMenuItem(index); });
}

void LinuxApplication::endRunImpl() {
  // An alert on screen would keep its nested loop, and with it the process, running.
  ui_.dismissAlert();
  if (loop_) g_main_loop_quit(loop_.get());
}

void LinuxApplication::runModalAlertImpl(const std::string& messageText, const std::string& informativeText) {
  // An alert at launch comes before the instance is on the bus: it takes its name first, so that other
  // launches reach it meanwhile, as they would any instance. A stop request ends it too.
  watchStopSignals();
  pinModules();
  registerOnBus();
  startDisplay();
  ui_.runAlert(messageText, informativeText);
}

void LinuxApplication::openUrlImpl(const Url& url) {
  BrowserLaunch launch;
  // The browser is the user's program: it gets the environment the shell was started with.
  if (gdkGlSetHere_) launch.unsetVariables.emplace_back("GDK_GL");
  // Nor the variables that mark the server's tree, which the shell may have inherited from a server that
  // started it: with them the browser's helpers would be taken for the server's.
  for (const std::string& name : processes_.serverVariableNames()) launch.unsetVariables.push_back(name);
  // The desktop's permission to bring a window to the front, given with the request that led here; once.
  launch.activationToken = std::exchange(activationToken_, std::nullopt);
  BrowserLaunched launched;
  if (session_) {
    // Earlier launches whose programs were handed to the shell (a child subreaper) and have ended.
    processes_.reapEndedOrphans();
    // The browser's session is never part of the server's tree.
    launched = session_->openInBrowser(url.absoluteString(), launch);
    if (launched.pid) processes_.noteDetachedLaunch(*launched.pid);
  }
  if (!launched.opened) {
    errors_.writeLine("pellix: " +
                      fillIn(localized("no web browser could be started; open %s by hand"), {url.absoluteString()}));
  }
}

}  // namespace pellix::host::linux_host
