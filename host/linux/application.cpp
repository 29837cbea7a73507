#include "host/linux/application.h"

#include <glib-unix.h>
#include <pthread.h>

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
#include "host/shared/instance_launch.h"

namespace pellix::host::linux_host {

namespace {

using host::HandOverAnswer;
using host::HandOverWork;
using host::serveHandOver;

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

int LinuxApplication::run(const CommandLine& command) {
  // More links than may ever wait are refused before anything starts, here or in the running instance.
  if (command.links.size() > kMaxQueuedLinks) {
    std::fprintf(stderr, "pellix: %s\n", host::tooManyLinks(command.links.size()).c_str());
    return 1;
  }
  std::string error;
  lock_ = InstanceLock::open(error);
  if (!lock_) {
    // No folder that only this user controls: nobody else can keep Pellix from starting by holding a lock.
    std::fprintf(
        stderr,
        "pellix: no private folder for the instance lock (%s); running alone, without looking for another Pellix\n",
        error.c_str());
    return runInstance(command);
  }
  const bool instance = lock_->tryAcquire();
  stepStamp("lock-tried");
  if (instance) return runInstance(command);
  if (const std::optional<int> status = handOverToRunningInstance(*lock_, command, activationToken_)) return *status;
  // The instance ended while this launch waited, which holds the lock now.
  return runInstance(command);
}

int LinuxApplication::runInstance(const CommandLine& command) {
  // A stop request that comes before its sources exist waits, blocked, and is handled once they do: GLib
  // watches signals on a thread of its own, whose start can follow the server's.
  const sigset_t stopSignals = stopSignalSet();
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // Other launches can connect from here on; they wait in the socket's backlog until the main loop serves
  // them.
  listenForLaunches();
  // The menu, then the server's launch: what the user waits for comes before everything that can follow it.
  finishLaunching();
  watchStopSignals();
  pinModules();
  // The launch's own links take the same way as those of later launches.
  std::vector<Url> links;
  for (const std::string& link : command.links) {
    if (std::optional<Url> url = Url::parse(link)) links.push_back(std::move(*url));
  }
  if (!links.empty() && !ended() && !openUrls(links)) errors_.writeLine("pellix: " + host::tooManyLinks(links.size()));
  // While the server starts. Messages that arrive meanwhile wait in the connection for the main loop.
  registerOnBus();
  startDisplay();
  if (!ended()) {
    loop_.reset(g_main_loop_new(nullptr, FALSE));
    g_main_loop_run(loop_.get());
  }
  // The replies and the release of the name leave before the process does.
  if (session_) session_->flush();
  return 0;
}

void LinuxApplication::listenForLaunches() {
  if (!lock_ || !lock_->held()) return;
  std::string error;
  handOverSocket_ = HandOverSocketServer::listen(
      *lock_, [this](const host::HandOverMessage& message) { return serveLaunch(message); }, error);
  if (!handOverSocket_) errors_.writeLine("pellix: " + error + "; other launches cannot reach this Pellix");
}

host::HandOverReply LinuxApplication::serveLaunch(const host::HandOverMessage& message) {
  const HandOverWork work = host::workOf(message);
  // A launch by the desktop asks only whether the desktop's message, which the bus holds for the name, will
  // reach this instance: yes once it has asked for the name. Before that it gets no answer and asks again.
  if (work.kind == HandOverWork::Kind::kAwaitInstance) {
    if (!registered_) return {HandOverAnswer::kUnreachable, {}};
    return {host::refusesHandOver(*this, work.kind) ? HandOverAnswer::kRefused : HandOverAnswer::kTaken, {}};
  }
  // As a request on the bus is served, with its token; the launch waits for the answer.
  return {serveRequest(work, host::activationTokenOf(message), true).answer, {}};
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
    errors_.writeLine("pellix: no session bus name and no browser: " + error);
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

SessionAnswer LinuxApplication::serveRequest(const HandOverWork& work, std::optional<std::string> activationToken,
                                             bool answerAwaited) {
  // The page that this request opens (at once, or once its links have been handled) takes its token; a
  // request without one clears an earlier request's. A quit opens no page and leaves the token alone; work
  // not taken leaves it as it was.
  std::optional<std::string> earlierToken = activationToken_;
  if (work.kind != HandOverWork::Kind::kQuit) activationToken_ = std::move(activationToken);
  // A request that reached this instance after its quit began (it was sent before the name was given up) is
  // refused by the shared rule, never handed to a server that is stopping. A sender that waits for the answer
  // sees the refusal; for one that does not, the links are named on standard error as dropped.
  const HandOverAnswer answer = serveHandOver(*this, work);
  if (answer != HandOverAnswer::kTaken) activationToken_ = std::move(earlierToken);
  if (answer == HandOverAnswer::kRefused) {
    if (!answerAwaited) {
      for (const std::string& link : work.links) {
        if (const std::optional<Url> url = Url::parse(link)) {
          errors_.writeLine("pellix: dropped the link to " + linkLabel(*url) + ": Pellix is quitting");
        }
      }
    }
    return {answer, "Pellix is quitting"};
  }
  // Links are answered once taken: a launch whose links do not fit is told so, and ends with that error.
  if (answer == HandOverAnswer::kTooManyLinks) return {answer, host::tooManyLinks(work.links.size())};
  return {answer, {}};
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
    errors_.writeLine("pellix: no web browser could be started; open " + url.absoluteString() + " by hand");
  }
}

}  // namespace pellix::host::linux_host
