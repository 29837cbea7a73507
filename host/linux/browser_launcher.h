#pragma once

#include <gio/gio.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace pellix::host::linux_host {

// Opens `uri` with the desktop's default handler for its scheme (the user's web browser for http) as a
// program of its own rather than a child of the shell in all but name:
// - it leads a new session and process group, so that nothing sent to the shell's process group (a
//   terminal's Ctrl-C, a hang-up) reaches it, and it has no controlling terminal;
// - its standard input and output are /dev/null, so that it holds no pipe of whoever started the shell
//   (`pellix | cat` ends when the shell does, not when the browser is closed); standard error stays
//   the shell's, so that its messages reach the same log;
// - it starts with no blocked signal and every signal at its default action, whatever the shell ignores.
// `context` is the launch context; its environment changes apply to the launched program.
//
// When the default handler is not a desktop entry that this process can start itself (another kind of
// application info, or none for the scheme), the URI goes to g_app_info_launch_default_for_uri, which
// starts the handler plainly. Returns the id of the launched process when this process started one; it
// also numbers that process's session and process group. A handler started over D-Bus has none here.
// `opened`, when given, tells whether a handler was started at all (false: no handler for the scheme, or
// none could be started).
std::optional<pid_t> openUriInOwnSession(const std::string& uri, GAppLaunchContext* context, bool* opened = nullptr);

// The arguments of a desktop entry's Exec line for one URI: the line split as GLib splits it, %u and %U
// (also within a word) the URI, %i "--icon ICON" (nothing without an icon), %c the name, %k the entry's
// file, %% a percent sign, other codes nothing. Nothing when the line cannot be split, asks for local file
// paths (%f, %F), or takes no URI: such entries are left to GLib's launch.
std::optional<std::vector<std::string>> expandExecLine(const std::string& exec, const std::string& uri,
                                                       const std::string& icon, const std::string& name,
                                                       const std::string& file);

// Gives the desktop's activation `token` to the program started with `context`, under both variable names.
void passActivationToken(GAppLaunchContext* context, const std::string& token);

}  // namespace pellix::host::linux_host
