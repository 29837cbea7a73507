#pragma once

#include <gio/gio.h>

#include <optional>

#include "host/linux/command_line.h"

namespace pellix::host::linux_host {

class InstanceLock;

// The side of a launch that finds the instance lock held: it hands its work to the running instance over
// the session bus, or, while that instance starts or quits, waits until it can do so or until the instance
// has ended.

// The application's name on the session bus, and its object path.
inline constexpr char kApplicationId[] = "app.pellix.Pellix";
inline constexpr char kApplicationObjectPath[] = "/app/pellix/Pellix";
// The D-Bus error with which an instance that is quitting refuses work.
inline constexpr char kQuittingError[] = "app.pellix.Pellix.Error.Quitting";
// How long a launch waits for an instance that is quitting (its server's drain of 5 s, and up to 2 s more
// to stop it) or starting (not yet on the bus), with a margin.
inline constexpr gint64 kInstanceWaitSeconds = 10;

// `pellix --quit`: runs the "quit" action of the Pellix that runs in this session and waits until it has
// ended (its process gone, and so its server). Returns the exit status: 0 once it has ended, or when none
// runs; 1 when it cannot be reached or has not ended within kInstanceWaitSeconds.
int quitRunningInstance();

// Hands `command` to the instance that holds `lock`: the "open" action for --open, its links, or else an
// activation (a reopen); a launch by D-Bus activation hands nothing (the bus holds its message for the
// name's owner). Returns the exit status once the instance took the request, or nothing when the instance
// ended meanwhile and this process now holds `lock`: it is the instance then, with `command` still to do.
std::optional<int> handOverToRunningInstance(InstanceLock& lock, const CommandLine& command);

}  // namespace pellix::host::linux_host
