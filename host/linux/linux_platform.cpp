#include "host/linux/linux_platform.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <glib-unix.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "host/json_encoder.h"
#include "host/linux/command_line.h"
#include "host/linux/desktop_ui.h"
#include "host/linux/glib_main_queue.h"
#include "host/linux/lazy_http_client.h"
#include "host/linux/linux_processes.h"
#include "host/linux/linux_system.h"
#include "host/linux/process_tree.h"

extern char** environ;

namespace pellix::host::linux_host {

namespace {

// The application's name on the session bus; its object path follows from it.
constexpr char kApplicationId[] = "app.pellix.Pellix";
constexpr char kApplicationObjectPath[] = "/app/pellix/Pellix";
// The menu action that the desktop's "open" action runs, and the one the application itself handles.
constexpr char kOpenMenuAction[] = "openPellix";
constexpr char kTerminateMenuAction[] = "terminate:";
constexpr int kBusCallTimeoutMs = 10'000;

Environment captureEnvironment() {
  Environment environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    const std::size_t equals = text.find('=');
    if (equals == std::string::npos) continue;
    environment.emplace(text.substr(0, equals), text.substr(equals + 1));
  }
  return environment;
}

bool isSet(const char* value) { return value != nullptr && *value != '\0'; }

// GTK's OpenGL set-up alone costs about 60 MB and 100 ms and the shell draws nothing with it. Returns
// whether the variable was set here, so that programs the shell starts do not inherit it. Called before
// any thread starts: setenv is not safe against a concurrent getenv.
bool disableGtkOpenGl() {
  if (g_getenv("GDK_GL") != nullptr) return false;
  if (!isSet(g_getenv("DISPLAY")) && !isSet(g_getenv("WAYLAND_DISPLAY"))) return false;
  g_setenv("GDK_GL", "disable", TRUE);
  return true;
}

struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};

// Runs the "quit" action of the Pellix that runs in this session, without ever becoming one.
int quitRunningInstance() {
  GError* error = nullptr;
  const std::unique_ptr<GDBusConnection, ObjectUnref> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
  if (!bus) {
    std::fprintf(stderr, "pellix: cannot reach a running Pellix without a D-Bus session bus: %s\n", error->message);
    g_error_free(error);
    return 1;
  }
  GVariant* owner =
      g_dbus_connection_call_sync(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "NameHasOwner", g_variant_new("(s)", kApplicationId), G_VARIANT_TYPE("(b)"),
                                  G_DBUS_CALL_FLAGS_NONE, kBusCallTimeoutMs, nullptr, &error);
  if (owner == nullptr) {
    std::fprintf(stderr, "pellix: cannot reach a running Pellix: %s\n", error->message);
    g_error_free(error);
    return 1;
  }
  gboolean running = FALSE;
  g_variant_get(owner, "(b)", &running);
  g_variant_unref(owner);
  if (!running) {
    std::fprintf(stderr, "pellix: Pellix is not running\n");
    return 0;
  }
  GVariant* reply =
      g_dbus_connection_call_sync(bus.get(), kApplicationId, kApplicationObjectPath, "org.freedesktop.Application",
                                  "ActivateAction", g_variant_new_parsed("(%s, @av [], @a{sv} {})", "quit"), nullptr,
                                  G_DBUS_CALL_FLAGS_NO_AUTO_START, kBusCallTimeoutMs, nullptr, &error);
  if (reply == nullptr) {
    std::fprintf(stderr, "pellix: the running Pellix did not take the request to quit: %s\n", error->message);
    g_error_free(error);
    return 1;
  }
  g_variant_unref(reply);
  return 0;
}

}  // namespace

struct LinuxPlatform::Impl final : public Application {
  Impl(int argc, char** argv);
  ~Impl() override;

  void setDelegate(std::weak_ptr<ApplicationDelegate> delegate) override { delegate_ = std::move(delegate); }
  void setMainMenu(Menu menu) override;
  void terminate() override;
  void replyToApplicationShouldTerminate(bool shouldTerminate) override;
  void runModalAlert(const std::string& messageText, const std::string& informativeText) override;
  void openUrl(const Url& url) override;

  int run();
  Host& host() { return host_; }

 private:
  enum class Termination { kNone, kAwaitingReply, kEnding };

  static void onStartup(GApplication* application, gpointer self);
  static void onActivate(GApplication* application, gpointer self);
  static void onOpen(GApplication* application, GFile** files, gint count, gchar* hint, gpointer self);
  static void onOpenAction(GSimpleAction* action, GVariant* parameter, gpointer self);
  static void onQuitAction(GSimpleAction* action, GVariant* parameter, gpointer self);
  static gboolean onTerminationSignal(gpointer self);

  void startup();
  void endLoop();
  void addAction(const char* name, GCallback activate);
  void runMenuAction(const std::string& action);

  std::vector<std::string> arguments_;
  // Taken before anything below changes the environment; the child gets this one.
  Environment startupEnvironment_ = captureEnvironment();
  bool gdkGlSetHere_ = disableGtkOpenGl();

  // Declared before the objects whose threads post to it, so that those end first.
  GlibMainQueue mainQueue_;
  ExecutableBundle bundle_;
  PosixFileSystem files_;
  StdoutConsole console_;
  NlohmannJsonEncoder json_;
  std::unique_ptr<GApplication, ObjectUnref> app_;
  DesktopUi ui_;
  LinuxProcessSystem processes_{startupEnvironment_};
  LazyHttpClient http_;
  Host host_{*this, mainQueue_, bundle_, files_, processes_, http_, json_, console_};

  std::weak_ptr<ApplicationDelegate> delegate_;
  Menu menu_;
  Termination termination_ = Termination::kNone;
  // The primary's own launch activates it once; that activation is not a reopen.
  bool ownActivationPending_ = false;
  std::vector<guint> signalSources_;
};

LinuxPlatform::Impl::Impl(int argc, char** argv)
    : arguments_(argv + (argc > 0 ? 1 : 0), argv + argc),
      app_(g_application_new(kApplicationId, G_APPLICATION_HANDLES_OPEN)) {
  g_signal_connect(app_.get(), "startup", G_CALLBACK(onStartup), this);
  g_signal_connect(app_.get(), "activate", G_CALLBACK(onActivate), this);
  g_signal_connect(app_.get(), "open", G_CALLBACK(onOpen), this);
  addAction("open", G_CALLBACK(onOpenAction));
  addAction("quit", G_CALLBACK(onQuitAction));
}

LinuxPlatform::Impl::~Impl() {
  for (const guint source : signalSources_) g_source_remove(source);
  g_signal_handlers_disconnect_by_data(app_.get(), this);
}

void LinuxPlatform::Impl::addAction(const char* name, GCallback activate) {
  GSimpleAction* action = g_simple_action_new(name, nullptr);
  g_signal_connect(action, "activate", activate, this);
  g_action_map_add_action(G_ACTION_MAP(app_.get()), G_ACTION(action));
  g_object_unref(action);
}

int LinuxPlatform::Impl::run() {
  const CommandLine command = parseCommandLine(arguments_);
  switch (command.request) {
    case CommandLine::Request::kHelp:
    case CommandLine::Request::kVersion:
      std::printf("%s\n", command.text.c_str());
      return 0;
    case CommandLine::Request::kRefused:
      std::fprintf(stderr, "%s\n", command.text.c_str());
      return 2;
    case CommandLine::Request::kQuitAction:
      return quitRunningInstance();
    case CommandLine::Request::kStart:
    case CommandLine::Request::kOpenAction:
      break;
  }

  if (command.service) {
    g_application_set_flags(
        app_.get(), static_cast<GApplicationFlags>(g_application_get_flags(app_.get()) | G_APPLICATION_IS_SERVICE));
  }
  // Registering makes this process the primary instance (which runs `startup`) or a remote one that
  // only hands its request to the primary.
  GError* error = nullptr;
  if (!g_application_register(app_.get(), nullptr, &error)) {
    std::fprintf(stderr, "pellix: %s\n", error->message);
    g_error_free(error);
    return 1;
  }

  std::vector<GFile*> files;
  for (const std::string& link : command.links) files.push_back(g_file_new_for_uri(link.c_str()));
  const auto releaseFiles = [&files] {
    for (GFile* file : files) g_object_unref(file);
  };

  if (g_application_get_is_remote(app_.get())) {
    if (command.request == CommandLine::Request::kOpenAction) {
      g_action_group_activate_action(G_ACTION_GROUP(app_.get()), "open", nullptr);
    } else if (!files.empty()) {
      g_application_open(app_.get(), files.data(), static_cast<gint>(files.size()), "");
    } else {
      g_application_activate(app_.get());
    }
    releaseFiles();
    // The calls above only queue their messages.
    if (GDBusConnection* connection = g_application_get_dbus_connection(app_.get())) {
      g_dbus_connection_flush_sync(connection, nullptr, nullptr);
    }
    return 0;
  }

  if (!files.empty() && termination_ != Termination::kEnding) {
    g_application_open(app_.get(), files.data(), static_cast<gint>(files.size()), "");
  }
  releaseFiles();
  // The delegate may have ended the run already (the startup alert); g_application_run must not start
  // after g_application_quit.
  if (termination_ == Termination::kEnding) return 0;

  // Held, the application runs without windows until it is asked to quit. g_application_run activates
  // the primary once more unless it runs as a service.
  g_application_hold(app_.get());
  ownActivationPending_ = !command.service;
  char program[] = "pellix";
  char* runArguments[] = {program, nullptr};
  return g_application_run(app_.get(), 1, runArguments);
}

void LinuxPlatform::Impl::onStartup(GApplication* /*application*/, gpointer self) {
  static_cast<Impl*>(self)->startup();
}

void LinuxPlatform::Impl::startup() {
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    signalSources_.push_back(g_unix_signal_add(signal, &Impl::onTerminationSignal, this));
  }
  if (g_application_get_dbus_connection(app_.get()) == nullptr) {
    std::fprintf(stderr,
                 "pellix: no D-Bus session bus; running alone, and links from other launches cannot reach this "
                 "Pellix\n");
  }
  ui_.start();
  if (const auto delegate = delegate_.lock()) delegate->applicationDidFinishLaunching();
}

void LinuxPlatform::Impl::onActivate(GApplication* /*application*/, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  if (std::exchange(self->ownActivationPending_, false)) return;
  if (const auto delegate = self->delegate_.lock()) delegate->applicationShouldHandleReopen(false);
}

void LinuxPlatform::Impl::onOpen(GApplication* /*application*/, GFile** files, gint count, gchar* /*hint*/,
                                 gpointer data) {
  auto* self = static_cast<Impl*>(data);
  std::vector<Url> urls;
  for (gint i = 0; i < count; ++i) {
    gchar* text = g_file_get_uri(files[i]);
    // Links from another launch of this program were checked there; other senders may send anything.
    if (std::optional<Url> url = urlFromText(text)) urls.push_back(std::move(*url));
    g_free(text);
  }
  if (urls.empty()) return;
  if (const auto delegate = self->delegate_.lock()) delegate->applicationOpenUrls(urls);
}

void LinuxPlatform::Impl::onOpenAction(GSimpleAction* /*action*/, GVariant* /*parameter*/, gpointer self) {
  static_cast<Impl*>(self)->runMenuAction(kOpenMenuAction);
}

void LinuxPlatform::Impl::onQuitAction(GSimpleAction* /*action*/, GVariant* /*parameter*/, gpointer self) {
  static_cast<Impl*>(self)->terminate();
}

gboolean LinuxPlatform::Impl::onTerminationSignal(gpointer self) {
  static_cast<Impl*>(self)->terminate();
  return G_SOURCE_CONTINUE;
}

void LinuxPlatform::Impl::runMenuAction(const std::string& action) {
  for (const MenuItem& item : menu_.items) {
    if (item.separator || item.action != action) continue;
    if (item.target) {
      item.target();
    } else if (item.action == kTerminateMenuAction) {
      terminate();
    }
    return;
  }
}

void LinuxPlatform::Impl::setMainMenu(Menu menu) {
  menu_ = std::move(menu);
  std::vector<TrayEntry> entries;
  for (const MenuItem& item : menu_.items) {
    TrayEntry entry;
    entry.separator = item.separator;
    entry.title = item.title;
    if (item.target) {
      entry.chosen = item.target;
    } else if (item.action == kTerminateMenuAction) {
      entry.chosen = [this] { terminate(); };
    }
    entries.push_back(std::move(entry));
  }
  ui_.setTrayMenu(std::move(entries));
}

void LinuxPlatform::Impl::terminate() {
  if (termination_ != Termination::kNone) return;
  const auto delegate = delegate_.lock();
  if (!delegate) {
    endLoop();
    return;
  }
  termination_ = Termination::kAwaitingReply;
  const TerminateReply reply = delegate->applicationShouldTerminate();
  // The delegate may have replied already, from inside its answer.
  if (termination_ != Termination::kAwaitingReply) return;
  switch (reply) {
    case TerminateReply::kNow:
      endLoop();
      break;
    case TerminateReply::kLater:
      break;
    case TerminateReply::kCancel:
      termination_ = Termination::kNone;
      break;
  }
}

void LinuxPlatform::Impl::replyToApplicationShouldTerminate(bool shouldTerminate) {
  if (termination_ != Termination::kAwaitingReply) return;
  if (shouldTerminate) {
    endLoop();
  } else {
    termination_ = Termination::kNone;
  }
}

void LinuxPlatform::Impl::endLoop() {
  termination_ = Termination::kEnding;
  // An alert on screen would keep its nested loop, and with it the process, running.
  ui_.dismissAlert();
  g_application_quit(app_.get());
}

void LinuxPlatform::Impl::runModalAlert(const std::string& messageText, const std::string& informativeText) {
  ui_.runAlert(messageText, informativeText);
}

void LinuxPlatform::Impl::openUrl(const Url& url) {
  // Earlier launches whose programs were handed to the shell (it is a child subreaper) and have ended.
  reapEndedOrphans();
  const std::unique_ptr<GAppLaunchContext, ObjectUnref> context(g_app_launch_context_new());
  // The browser is the user's program: it gets the environment the shell was started with.
  if (gdkGlSetHere_) g_app_launch_context_unsetenv(context.get(), "GDK_GL");
  g_app_info_launch_default_for_uri(url.absoluteString().c_str(), context.get(), nullptr);
}

namespace {

// A standard stream that the shell was started without is opened on /dev/null before anything else opens
// a descriptor. Otherwise the next descriptor opened (GLib's wake-up eventfd, the D-Bus socket, a pipe)
// would take its number: the console line would be written into it, and the server, which inherits
// standard error, would write into it too.
void openMissingStandardStreams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number is `fd` itself; if the open fails, the stream simply stays closed.
    const int opened = open("/dev/null", O_RDWR);
    if (opened > 2) close(opened);
  }
}

}  // namespace

LinuxPlatform::LinuxPlatform(int argc, char** argv) {
  openMissingStandardStreams();
  // A closed standard output must not end the shell; writes to it then fail and are ignored.
  std::signal(SIGPIPE, SIG_IGN);
  g_set_prgname("pellix");
  g_set_application_name("Pellix");
  impl_ = std::make_unique<Impl>(argc, argv);
}

LinuxPlatform::~LinuxPlatform() = default;

Host& LinuxPlatform::host() { return impl_->host(); }

Application& LinuxPlatform::application() { return *impl_; }

int LinuxPlatform::run() { return impl_->run(); }

}  // namespace pellix::host::linux_host
