#pragma once

#include <optional>
#include <string>

#include "host/linux/command_line.h"

namespace pellix::host::linux_host {

class InstanceLock;

// The side of a launch that finds the instance lock held: it hands its work to the running instance over
// the hand-over socket (host/linux/hand_over_socket.h), or, while that instance starts or quits, waits until
// it can do so or until the instance has ended. The steps are the shared launch protocol's
// (host/shared/instance_launch.h); this file supplies the flock lock and the socket as its lock and channel.
// Neither needs the session bus.

// `pellix --quit`: asks the Pellix that runs in this session to quit and waits until its process
// has ended (and so its server), by the shared launch protocol (host/shared/instance_launch.h) over the lock and the
// socket. Returns the exit status: 0 once it has ended, or when none runs; 1 when it cannot be reached (also
// when there is no private folder for the lock and the socket) or has not ended within host::kInstanceWait.
int quitRunningInstance();

// Hands `command` to the instance that holds `lock`: the "open" action for --open, its links, or else an
// activation (a reopen); a launch by D-Bus activation hands nothing (the bus holds its message for the
// name's owner): it waits until the instance serves requests, by then it owns the name. Returns the exit
// status once the instance took the request, or nothing when the instance ended meanwhile and this process now holds
// `lock`: it is the instance then, with `command` still to do. `activationToken`, the desktop's token that this launch
// was started with, goes with the request.
std::optional<int> handOverToRunningInstance(InstanceLock& lock, const CommandLine& command,
                                             const std::optional<std::string>& activationToken);

}  // namespace pellix::host::linux_host
