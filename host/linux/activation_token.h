#pragma once

#include <glib.h>

#include <cstddef>
#include <optional>
#include <string>

namespace pellix::host::linux_host {

// The token with which the desktop lets a program bring a window to the front (Wayland's xdg-activation,
// startup notification on X11). A program gets it in its environment as XDG_ACTIVATION_TOKEN or
// DESKTOP_STARTUP_ID; the methods of org.freedesktop.Application carry it in their platform data as
// "activation-token" and "desktop-startup-id". It serves one window: whoever passes it on keeps no copy.

// The longest token taken. Desktops hand out a few dozen characters; a longer text is nobody's token.
inline constexpr std::size_t kMaxActivationTokenLength = 1024;

// The variables that carry the token to a program that is started.
inline constexpr char kActivationTokenVariable[] = "XDG_ACTIVATION_TOKEN";
inline constexpr char kStartupIdVariable[] = "DESKTOP_STARTUP_ID";

// The token this process was started with (XDG_ACTIVATION_TOKEN, else DESKTOP_STARTUP_ID); removes both
// variables from its environment, so that no program it starts (the server, the browser) inherits a token
// that was not given for it. Call before any thread starts: unsetenv is not safe against a concurrent getenv.
std::optional<std::string> takeActivationTokenFromEnvironment();

// The platform data of a request to the running instance: `token` under both keys, or nothing. A floating
// reference, for g_variant_new's "@a{sv}".
GVariant* platformDataWith(const std::optional<std::string>& token);

// The token in a request's platform data (a{sv}): "activation-token", else "desktop-startup-id". A value that
// is not a string, is empty, longer than kMaxActivationTokenLength or holds a control character is ignored.
std::optional<std::string> activationTokenOf(GVariant* platformData);

}  // namespace pellix::host::linux_host
