#include "host/linux/browser_launcher.h"

#include <fcntl.h>
#include <gio/gdesktopappinfo.h>
#include <spawn.h>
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

// A started program's process, a child of the shell (no intermediate process): a child watch reaps it when
// it ends.
void reapWhenEnded(pid_t pid) {
  g_child_watch_add(
      pid, [](GPid ended, gint /*status*/, gpointer /*data*/) { g_spawn_close_pid(ended); }, nullptr);
}

void rememberPid(GDesktopAppInfo* /*info*/, GPid pid, gpointer launched) {
  *static_cast<std::optional<pid_t>*>(launched) = pid;
  reapWhenEnded(pid);
}

void appendField(std::string& word, char code, const std::string& uri, const std::string& name,
                 const std::string& file) {
  switch (code) {
    case 'u':
    case 'U':
      word += uri;
      break;
    case 'c':
      word += name;
      break;
    case 'k':
      word += file;
      break;
    case '%':
      word += '%';
      break;
    default:  // deprecated codes (%d, %D, %n, %N, %v, %m) and unknown ones expand to nothing
      break;
  }
}

// Starts the desktop entry's program with posix_spawn, which neither copies the shell's page tables
// nor waits for them (GLib forks whenever a child set-up is given, and a new session needs one there).
// Only for the plain case: a program named on the Exec line that takes URIs, run outside a terminal and
// not over D-Bus. Returns nothing when the entry is not such a case, so that GLib launches it instead.
std::optional<pid_t> spawnEntry(GDesktopAppInfo* info, const std::string& uri, GAppLaunchContext* context) {
  if (g_desktop_app_info_get_boolean(info, G_KEY_FILE_DESKTOP_KEY_TERMINAL) != FALSE ||
      g_desktop_app_info_get_boolean(info, G_KEY_FILE_DESKTOP_KEY_DBUS_ACTIVATABLE) != FALSE) {
    return std::nullopt;
  }
  const GUniquePtr<gchar> exec(g_desktop_app_info_get_string(info, G_KEY_FILE_DESKTOP_KEY_EXEC));
  const GUniquePtr<gchar> icon(g_desktop_app_info_get_string(info, G_KEY_FILE_DESKTOP_KEY_ICON));
  const gchar* file = g_desktop_app_info_get_filename(info);
  const gchar* name = g_app_info_get_name(G_APP_INFO(info));
  if (!exec) return std::nullopt;
  std::optional<std::vector<std::string>> argv =
      expandExecLine(exec.get(), uri, icon ? icon.get() : "", name ? name : "", file ? file : "");
  if (!argv || argv->empty()) return std::nullopt;
  const GUniquePtr<gchar> program(g_find_program_in_path(argv->front().c_str()));
  if (!program) return std::nullopt;
  const GUniquePtr<gchar> directory(g_desktop_app_info_get_string(info, G_KEY_FILE_DESKTOP_KEY_PATH));

  gchar** environment = g_app_launch_context_get_environment(context);
  if (file != nullptr) environment = g_environ_setenv(environment, "GIO_LAUNCHED_DESKTOP_FILE", file, TRUE);
  const GUniquePtr<gchar*> envp(environment);
  std::vector<char*> args;
  args.reserve(argv->size() + 1);
  for (std::string& arg : *argv) args.push_back(arg.data());
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  // Standard input and output from /dev/null; standard error stays the shell's; nothing else is inherited.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  if (directory && *directory.get() != '\0') posix_spawn_file_actions_addchdir_np(&actions, directory.get());
  // A session of its own, no blocked signal and every signal at its default action.
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int failed = posix_spawn(&pid, program.get(), &actions, &attributes, args.data(), envp.get());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) return std::nullopt;
  reapWhenEnded(pid);
  return pid;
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
  if (const std::optional<pid_t> spawned = spawnEntry(G_DESKTOP_APP_INFO(handler.get()), uri, context)) {
    opened = true;
    return spawned;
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

std::optional<std::vector<std::string>> expandExecLine(const std::string& exec, const std::string& uri,
                                                       const std::string& icon, const std::string& name,
                                                       const std::string& file) {
  gint count = 0;
  gchar** parsed = nullptr;
  if (!g_shell_parse_argv(exec.c_str(), &count, &parsed, nullptr)) return std::nullopt;
  const GUniquePtr<gchar*> words(parsed);
  std::vector<std::string> argv;
  bool takesUris = false;
  for (gint i = 0; i < count; ++i) {
    const std::string word = parsed[i];
    // Codes that stand alone may become no argument or two.
    if (word == "%i") {
      if (!icon.empty()) argv.insert(argv.end(), {"--icon", icon});
      continue;
    }
    if (word == "%U" || word == "%u") takesUris = true;
    std::string expanded;
    for (std::size_t at = 0; at < word.size(); ++at) {
      if (word[at] != '%' || at + 1 == word.size()) {
        expanded += word[at];
        continue;
      }
      const char code = word[++at];
      // Paths of local files: GLib's launch turns URIs into them; not done here.
      if (code == 'f' || code == 'F') return std::nullopt;
      if (code == 'u' || code == 'U') takesUris = true;
      appendField(expanded, code, uri, name, file);
    }
    // A word that was only a code with nothing to give, such as a deprecated one, is no argument.
    if (!expanded.empty() || word.find('%') == std::string::npos) argv.push_back(std::move(expanded));
  }
  // A program that takes no URI would be started without the page: left to GLib's rules.
  if (!takesUris) return std::nullopt;
  return argv;
}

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
