#include "host/linux/linux_application.h"

#include <glib-unix.h>

#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>

#include "host/linux/browser_launcher.h"
#include "host/linux/process_tree.h"
#include "host/linux/remote_instance.h"

namespace pellix::host::linux_host {

LinuxApplication::LinuxApplication(bool gdkGlSetHere)
    : gdkGlSetHere_(gdkGlSetHere), app_(adoptGRef(g_application_new(kApplicationId, G_APPLICATION_HANDLES_OPEN))) {
  g_signal_connect(app_.get(), "startup", G_CALLBACK(onStartup), this);
  g_signal_connect(app_.get(), "activate", G_CALLBACK(onActivate), this);
  g_signal_connect(app_.get(), "open", G_CALLBACK(onOpen), this);
  addAction("open", G_CALLBACK(onOpenAction));
  addAction("quit", G_CALLBACK(onQuitAction));
}

LinuxApplication::~LinuxApplication() { g_signal_handlers_disconnect_by_data(app_.get(), this); }

void LinuxApplication::addAction(const char* name, GCallback activate) {
  const GRefPtr<GSimpleAction> action = adoptGRef(g_simple_action_new(name, nullptr));
  g_signal_connect(action.get(), "activate", activate, this);
  g_action_map_add_action(G_ACTION_MAP(app_.get()), G_ACTION(action.get()));
}

int LinuxApplication::run(const CommandLine& command) {
  if (command.service) {
    g_application_set_flags(
        app_.get(), static_cast<GApplicationFlags>(g_application_get_flags(app_.get()) | G_APPLICATION_IS_SERVICE));
  }
  // Registering makes this process the primary instance (which runs `startup`) or a remote one that
  // only hands its request to the primary.
  GUniquePtr<GError> error;
  if (!g_application_register(app_.get(), nullptr, GErrorOut(error))) {
    std::fprintf(stderr, "pellix: %s\n", error->message);
    return 1;
  }
  if (g_application_get_is_remote(app_.get())) {
    handOverToRunningInstance(app_.get(), command);
    return 0;
  }

  // The links of the primary's own launch take the same way as those of later launches.
  if (!command.links.empty() && !ended()) {
    std::vector<GRefPtr<GFile>> files;
    std::vector<GFile*> raw;
    for (const std::string& link : command.links) {
      files.push_back(adoptGRef(g_file_new_for_uri(link.c_str())));
      raw.push_back(files.back().get());
    }
    g_application_open(app_.get(), raw.data(), static_cast<gint>(raw.size()), "");
  }
  // The delegate may have ended the run already (the startup alert); g_application_run must not start
  // after g_application_quit.
  if (ended()) return 0;

  // Held, the application runs without windows until it is asked to quit. g_application_run activates
  // the primary once more unless it runs as a service.
  g_application_hold(app_.get());
  ownActivationPending_ = !command.service;
  char program[] = "pellix";
  char* runArguments[] = {program, nullptr};
  return g_application_run(app_.get(), 1, runArguments);
}

void LinuxApplication::onStartup(GApplication* /*application*/, gpointer data) {
  static_cast<LinuxApplication*>(data)->startup();
}

void LinuxApplication::startup() {
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    GUniquePtr<GSource> source(g_unix_signal_source_new(signal));
    g_source_set_callback(source.get(), &LinuxApplication::onTerminationSignal, this, nullptr);
    g_source_attach(source.get(), nullptr);
    signalSources_.push_back(std::move(source));
  }
  if (g_application_get_dbus_connection(app_.get()) == nullptr) {
    std::fprintf(stderr,
                 "pellix: no D-Bus session bus; running alone, and links from other launches cannot reach this "
                 "Pellix\n");
  }
  ui_.start();
  finishLaunching();
}

void LinuxApplication::onActivate(GApplication* /*application*/, gpointer data) {
  auto* self = static_cast<LinuxApplication*>(data);
  if (std::exchange(self->ownActivationPending_, false)) return;
  self->reopen(false);
}

void LinuxApplication::onOpen(GApplication* /*application*/, GFile** files, gint count, gchar* /*hint*/,
                              gpointer data) {
  std::vector<Url> urls;
  for (gint i = 0; i < count; ++i) {
    const GUniquePtr<gchar> text(g_file_get_uri(files[i]));
    // Links from another launch of this program were checked there; other senders may send anything.
    if (std::optional<Url> url = urlFromText(text.get())) urls.push_back(std::move(*url));
  }
  if (!urls.empty()) static_cast<LinuxApplication*>(data)->openUrls(urls);
}

void LinuxApplication::onOpenAction(GSimpleAction* /*action*/, GVariant* /*parameter*/, gpointer data) {
  static_cast<LinuxApplication*>(data)->performMenuAction(MenuAction::kOpenPellix);
}

void LinuxApplication::onQuitAction(GSimpleAction* /*action*/, GVariant* /*parameter*/, gpointer data) {
  static_cast<LinuxApplication*>(data)->terminate();
}

gboolean LinuxApplication::onTerminationSignal(gpointer data) {
  static_cast<LinuxApplication*>(data)->terminate();
  return G_SOURCE_CONTINUE;
}

void LinuxApplication::setMainMenuImpl(const Menu& menu) {
  ui_.setTrayMenu(menu, [this](std::size_t index) { chooseMenuItem(index); });
}

void LinuxApplication::endRunImpl() {
  // An alert on screen would keep its nested loop, and with it the process, running.
  ui_.dismissAlert();
  g_application_quit(app_.get());
}

void LinuxApplication::runModalAlertImpl(const std::string& messageText, const std::string& informativeText) {
  ui_.runAlert(messageText, informativeText);
}

void LinuxApplication::openUrlImpl(const Url& url) {
  const GRefPtr<GAppLaunchContext> context = adoptGRef(g_app_launch_context_new());
  // The browser is the user's program: it gets the environment the shell was started with.
  if (gdkGlSetHere_) g_app_launch_context_unsetenv(context.get(), "GDK_GL");
  // Earlier launches whose programs were handed to the shell (a child subreaper) and have ended.
  reapEndedOrphans();
  // The browser's session is never part of the server's tree.
  if (const std::optional<pid_t> browser = openUriInOwnSession(url.absoluteString(), context.get())) {
    noteDetachedLaunch(*browser);
  }
}

}  // namespace pellix::host::linux_host
