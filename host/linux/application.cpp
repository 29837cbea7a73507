#include "host/linux/application.h"

#include <glib-unix.h>
#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>

#include "host/linux/activation_token.h"
#include "host/linux/application_id.h"
#include "host/linux/browser_launcher.h"
#include "host/linux/desktop_ui_module.h"
#include "host/linux/hand_over_channel.h"
#include "host/linux/hand_over_socket.h"
#include "host/linux/http_module.h"
#include "host/linux/module_loader.h"
#include "host/linux/process_tree.h"
#include "host/linux/step_stamp.h"
#include "host/shared/instance_launch.h"

namespace pellix::host::linux_host {

namespace {

using host::HandOverAnswer;
using host::HandOverWork;
using host::serveHandOver;

// The interface a desktop uses to start an application, hand it files or URIs, and run its actions.
constexpr char kApplicationInterfaceXml[] =
    "<node>"
    " <interface name='org.freedesktop.Application'>"
    "  <method name='Activate'><arg type='a{sv}' name='platform_data' direction='in'/></method>"
    "  <method name='Open'>"
    "   <arg type='as' name='uris' direction='in'/><arg type='a{sv}' name='platform_data' direction='in'/>"
    "  </method>"
    "  <method name='ActivateAction'>"
    "   <arg type='s' name='action_name' direction='in'/><arg type='av' name='parameter' direction='in'/>"
    "   <arg type='a{sv}' name='platform_data' direction='in'/>"
    "  </method>"
    " </interface>"
    "</node>";

GDBusInterfaceInfo* applicationInterface() {
  // Parsed once and kept for the process's life. GDBus takes the interface as a non-const pointer.
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables)
  static GDBusNodeInfo* const node = g_dbus_node_info_new_for_xml(kApplicationInterfaceXml, nullptr);
  return node->interfaces[0];
}

// The signals that ask the shell to quit in order.
constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};

sigset_t stopSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : kStopSignals) sigaddset(&set, signal);
  return set;
}

// The answer to links that do not fit in the queue.
constexpr char kTooManyLinksError[] = "app.pellix.Pellix.Error.TooManyLinks";

constexpr guint32 kNameFlagDoNotQueue = 4;
constexpr guint32 kNamePrimaryOwner = 1;

}  // namespace

LinuxApplication::LinuxApplication(bool gdkGlSetHere, ProcessRegistry& processes, ErrorLog& errors,
                                   std::optional<std::string> activationToken)
    : gdkGlSetHere_(gdkGlSetHere),
      processes_(processes),
      errors_(errors),
      ui_(errors),
      activationToken_(std::move(activationToken)) {}

LinuxApplication::~LinuxApplication() {
  if (bus_) {
    if (actionsExport_ != 0) g_dbus_connection_unexport_action_group(bus_.get(), actionsExport_);
    if (objectRegistration_ != 0) g_dbus_connection_unregister_object(bus_.get(), objectRegistration_);
  }
}

void LinuxApplication::addAction(const char* name, GCallback activate) {
  const GRefPtr<GSimpleAction> action = adoptGRef(g_simple_action_new(name, nullptr));
  g_signal_connect(action.get(), "activate", activate, this);
  g_action_map_add_action(G_ACTION_MAP(actions_.get()), G_ACTION(action.get()));
}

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
  if (bus_) g_dbus_connection_flush_sync(bus_.get(), nullptr, nullptr);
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
  // As for a request on the bus: the page that this request opens takes its token, a request without one
  // clears an earlier request's, a quit leaves it alone, and work not taken leaves it as it was.
  std::optional<std::string> earlierToken = activationToken_;
  if (work.kind != HandOverWork::Kind::kQuit) activationToken_ = host::activationTokenOf(message);
  const HandOverAnswer answer = serveHandOver(*this, work);
  if (answer != HandOverAnswer::kTaken) activationToken_ = std::move(earlierToken);
  return {answer, {}};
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
  pinModuleFiles({kDesktopUiModule, kHttpModule});
}

void LinuxApplication::registerOnBus() {
  if (std::exchange(registered_, true)) return;
  GUniquePtr<GError> error;
  bus_ = adoptGRef(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, GErrorOut(error)));
  if (!bus_) {
    errors_.writeLine(std::string("pellix: cannot connect to the D-Bus session bus (") +
                      (error ? error->message : "no reason given") +
                      "); the desktop's requests cannot reach this Pellix");
    return;
  }
  // Made here, after the server's launch: only the bus needs them.
  actions_ = adoptGRef(g_simple_action_group_new());
  addAction("open", G_CALLBACK(onOpenAction));
  addAction("quit", G_CALLBACK(onQuitAction));
  // Exported before the name is taken, so that the first message to the name finds them.
  static const GDBusInterfaceVTable vtable = {&LinuxApplication::onMethodCall, nullptr, nullptr, {}};
  objectRegistration_ = g_dbus_connection_register_object(bus_.get(), kApplicationObjectPath, applicationInterface(),
                                                          &vtable, this, nullptr, GErrorOut(error));
  actionsExport_ = g_dbus_connection_export_action_group(bus_.get(), kApplicationObjectPath,
                                                         G_ACTION_GROUP(actions_.get()), GErrorOut(error));
  if (objectRegistration_ == 0 || actionsExport_ == 0) {
    errors_.writeLine(std::string("pellix: cannot serve other launches on the session bus: ") + error->message);
    return;
  }
  const GUniquePtr<GVariant> reply(
      g_dbus_connection_call_sync(bus_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "RequestName", g_variant_new("(su)", kApplicationId, kNameFlagDoNotQueue),
                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, GErrorOut(error)));
  guint32 result = 0;
  if (reply) g_variant_get(reply.get(), "(u)", &result);
  ownsName_ = result == kNamePrimaryOwner;
  if (!ownsName_) {
    // Only a program that does not take the instance lock (another build, or one in another runtime folder)
    // can hold the name while this process holds the lock.
    errors_.writeLine(std::string("pellix: cannot take the name ") + kApplicationId + " on the session bus (" +
                      (reply ? "another program holds it" : error->message) +
                      "); links from other launches cannot reach this Pellix");
  }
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
  if (!std::exchange(ownsName_, false)) return;
  g_dbus_connection_call(bus_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "ReleaseName", g_variant_new("(s)", kApplicationId), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                         nullptr, nullptr, nullptr);
}

void LinuxApplication::onMethodCall(GDBusConnection* /*connection*/, const gchar* /*sender*/,
                                    const gchar* /*objectPath*/, const gchar* /*interfaceName*/,
                                    const gchar* methodName, GVariant* parameters, GDBusMethodInvocation* invocation,
                                    gpointer data) {
  static_cast<LinuxApplication*>(data)->handleMethodCall(methodName, parameters, invocation);
}

void LinuxApplication::handleMethodCall(const gchar* methodName, GVariant* parameters,
                                        GDBusMethodInvocation* invocation) {
  const std::string method = methodName;
  HandOverWork work;
  if (method == "Open") {
    work.kind = HandOverWork::Kind::kLinks;
    GVariantIter* iter = nullptr;
    g_variant_get(parameters, "(as@a{sv})", &iter, nullptr);
    const GUniquePtr<GVariantIter> uris(iter);
    const gchar* text = nullptr;
    while (g_variant_iter_loop(uris.get(), "&s", &text)) work.links.emplace_back(text);
  } else if (method == "ActivateAction") {
    const gchar* name = nullptr;
    GVariant* values = nullptr;
    g_variant_get(parameters, "(&s@av@a{sv})", &name, &values, nullptr);
    const GUniquePtr<GVariant> valuesOwner(values);
    const std::string action = name;
    if (action != "open" && action != "quit") {
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                            "Pellix has no action '%s'", name);
      return;
    }
    // Neither action takes a parameter; a call that gives one is refused, not run.
    if (g_variant_n_children(values) != 0) {
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                            "The action '%s' takes no parameter", name);
      return;
    }
    work.kind = action == "open" ? HandOverWork::Kind::kOpen : HandOverWork::Kind::kQuit;
  }
  // The page that this request opens (at once, or once its links have been handled) takes its token; a
  // request without one clears an earlier request's. The platform data is the last argument of each method.
  // A quit opens no page and leaves the token alone; work not taken leaves it as it was.
  std::optional<std::string> earlierToken = activationToken_;
  if (work.kind != HandOverWork::Kind::kQuit) {
    const GUniquePtr<GVariant> platformData(
        g_variant_get_child_value(parameters, g_variant_n_children(parameters) - 1));
    activationToken_ = activationTokenOf(platformData.get());
  }
  // A request that reached this instance after its quit began (it was sent before the name was given up) is
  // refused by the shared rule, never handed to a server that is stopping. A sender that waits for the answer
  // sees the refusal; for one that does not, the links are named on standard error as dropped.
  const HandOverAnswer answer = serveHandOver(*this, work);
  if (answer != HandOverAnswer::kTaken) activationToken_ = std::move(earlierToken);
  if (answer == HandOverAnswer::kRefused) {
    const GDBusMessageFlags flags = g_dbus_message_get_flags(g_dbus_method_invocation_get_message(invocation));
    if ((flags & G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED) != 0) {
      for (const std::string& link : work.links) {
        if (const std::optional<Url> url = Url::parse(link)) {
          errors_.writeLine("pellix: dropped the link to " + linkLabel(*url) + ": Pellix is quitting");
        }
      }
    }
    g_dbus_method_invocation_return_dbus_error(invocation, kQuittingError, "Pellix is quitting");
    return;
  }
  // Links are answered once taken: a launch whose links do not fit is told so, and ends with that error.
  if (answer == HandOverAnswer::kTooManyLinks) {
    g_dbus_method_invocation_return_dbus_error(invocation, kTooManyLinksError,
                                               host::tooManyLinks(work.links.size()).c_str());
    return;
  }
  // A quit may have ended the loop meanwhile; the answer still leaves before the process (runInstance flushes).
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

void LinuxApplication::onOpenAction(GSimpleAction* /*action*/, GVariant* /*parameter*/, gpointer data) {
  // Reached through org.gtk.Actions, whose platform data a plain action group never sees: an open without a
  // token.
  auto* application = static_cast<LinuxApplication*>(data);
  std::optional<std::string> earlierToken = std::exchange(application->activationToken_, std::nullopt);
  if (serveHandOver(*application, HandOverWork{HandOverWork::Kind::kOpen, {}}) != HandOverAnswer::kTaken) {
    application->activationToken_ = std::move(earlierToken);
  }
}

void LinuxApplication::onQuitAction(GSimpleAction* /*action*/, GVariant* /*parameter*/, gpointer data) {
  serveHandOver(*static_cast<LinuxApplication*>(data), HandOverWork{HandOverWork::Kind::kQuit, {}});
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
  const GRefPtr<GAppLaunchContext> context = adoptGRef(g_app_launch_context_new());
  // The browser is the user's program: it gets the environment the shell was started with.
  if (gdkGlSetHere_) g_app_launch_context_unsetenv(context.get(), "GDK_GL");
  // Nor the variables that mark the server's tree, which the shell may have inherited from a server that
  // started it: with them the browser's helpers would be taken for the server's.
  for (const std::string& name : processes_.serverVariableNames()) {
    g_app_launch_context_unsetenv(context.get(), name.c_str());
  }
  // The desktop's permission to bring a window to the front, given with the request that led here; once.
  if (std::optional<std::string> token = std::exchange(activationToken_, std::nullopt)) {
    passActivationToken(context.get(), *token);
  }
  // Earlier launches whose programs were handed to the shell (a child subreaper) and have ended.
  processes_.reapEndedOrphans();
  // The browser's session is never part of the server's tree.
  bool opened = false;
  if (const std::optional<pid_t> browser = openUriInOwnSession(url.absoluteString(), context.get(), &opened)) {
    processes_.noteDetachedLaunch(*browser);
  }
  if (!opened) errors_.writeLine("pellix: no web browser could be started; open " + url.absoluteString() + " by hand");
}

}  // namespace pellix::host::linux_host
