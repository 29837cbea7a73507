#pragma once

#include <gio/gio.h>

#include "host/linux/command_line.h"

namespace pellix::host::linux_host {

// The side of a launch that finds Pellix running already: it hands its work to the running (primary)
// instance over the session bus and never becomes one itself.

// The application's name on the session bus, and its object path.
inline constexpr char kApplicationId[] = "app.pellix.Pellix";
inline constexpr char kApplicationObjectPath[] = "/app/pellix/Pellix";

// `pellix --quit`: runs the "quit" action of the Pellix that runs in this session. Returns the exit status:
// 0 when it took the request or when none runs, 1 when it cannot be reached.
int quitRunningInstance();

// A remote GApplication (registered, not primary) hands `command` to the primary: the "open" action for
// --open, its links, or else an activation (a reopen). Returns once the messages have left.
void handOverToRunningInstance(GApplication* application, const CommandLine& command);

}  // namespace pellix::host::linux_host
