#include "host/linux/browser_launcher.h"

#include <fcntl.h>
#include <gio/gdesktopappinfo.h>
#include <unistd.h>

#include <csignal>

#include "host/linux/activation_token.h"
#include "host/linux/child_setup.h"
#include "host/linux/glib_ptr.h"
#include "host/linux/scoped_fd.h"

namespace pellix::host::linux_host {

namespace {

// Runs in the forked process before exec, so only async-signal-safe calls.
void detachFromTheShell(gpointer /*data*/) {
  restoreDefaultSignals();
  // A forked process never leads a process group, so this cannot fail.
  setsid();
}

// The program is a child of the shell (no intermediate process): GLib's child watch reaps it when it ends.
void rememberPid(GDesktopAppInfo* /*info*/, GPid pid, gpointer launched) {
  *static_cast<std::optional<pid_t>*>(launched) = pid;
  g_child_watch_add(
      pid, [](GPid ended, gint /*status*/, gpointer /*data*/) { g_spawn_close_pid(ended); }, nullptr);
}

bool launchPlainly(const std::string& uri, GAppLaunchContext* context) {
  return g_app_info_launch_default_for_uri(uri.c_str(), context, nullptr) != FALSE;
}

// Starts the handler; `opened` tells whether any was started.
std::optional<pid_t> launchInOwnSession(const std::string& uri, GAppLaunchContext* context, bool& opened) {
  const GUniquePtr<gchar> scheme(g_uri_parse_scheme(uri.c_str()));
  const GRefPtr<GAppInfo> handler =
      adoptGRef(scheme ? g_app_info_get_default_for_uri_scheme(scheme.get()) : static_cast<GAppInfo*>(nullptr));
  if (!handler || !G_IS_DESKTOP_APP_INFO(handler.get())) {
    opened = launchPlainly(uri, context);
    return std::nullopt;
  }

  // Without /dev/null the program inherits the shell's streams, as a plain launch would give it.
  const ScopedFd null(open("/dev/null", O_RDWR | O_CLOEXEC));
  std::string uriText = uri;  // GList holds non-const data
  GList uris = {uriText.data(), nullptr, nullptr};
  std::optional<pid_t> launched;
  // Started directly, without GLib's intermediate process: the shell is a child subreaper, so a program
  // whose starter exits is handed to the shell anyway. This way the returned id is the program's own, it
  // leads its session, and a child watch reaps it (see rememberPid).
  const auto flags = static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD);
  const gboolean started = g_desktop_app_info_launch_uris_as_manager_with_fds(
      G_DESKTOP_APP_INFO(handler.get()), &uris, context, flags, &detachFromTheShell, nullptr, &rememberPid, &launched,
      null.get(), null.get(), -1, nullptr);
  // The desktop entry may name a program that is not there; the plain launch also tries a handler for
  // the URI as a file, as it always did.
  opened = started != FALSE || launchPlainly(uri, context);
  return launched;
}

}  // namespace

std::optional<pid_t> openUriInOwnSession(const std::string& uri, GAppLaunchContext* context, bool* opened) {
  bool started = false;
  const std::optional<pid_t> launched = launchInOwnSession(uri, context, started);
  if (opened != nullptr) *opened = started;
  return launched;
}

void passActivationToken(GAppLaunchContext* context, const std::string& token) {
  g_app_launch_context_setenv(context, kActivationTokenVariable, token.c_str());
  g_app_launch_context_setenv(context, kStartupIdVariable, token.c_str());
}

}  // namespace pellix::host::linux_host
