#pragma once

#include <memory>
#include <optional>
#include <string>

#include "host/shared/instance_launch.h"

namespace pellix::host::linux_host {

class InstanceLock;

// The launch protocol's hand-over channel on Linux (host/shared/instance_launch.h), as a launch that finds
// the instance lock held uses it: the hand-over socket beside the lock (host/linux/hand_over_socket.h, the
// instance's end), whose peer is named by SO_PEERCRED. It needs no session bus.

// The socket beside `lock`; `lock` must outlive it. Each request carries `activationToken`, the desktop's
// token that this launch was started with, so that the instance may bring the page it opens to the front. A
// connection's waits end at the protocol's deadline, and the connection is closed as soon as the launch stops
// waiting: an instance never serves a request whose launch has given up (HandOverPeer::send).
std::unique_ptr<host::HandOverChannel> makeSocketChannel(const InstanceLock& lock,
                                                         std::optional<std::string> activationToken);

}  // namespace pellix::host::linux_host
