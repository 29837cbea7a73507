#pragma once

#include <glib.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/linux/glib_ptr.h"
#include "host/linux/scoped_fd.h"
#include "host/shared/hand_over_message.h"

namespace pellix::host::linux_host {

class InstanceLock;

// The hand-over socket: a Unix stream socket "app.pellix.Pellix.socket" beside the instance lock file, in the
// private folder that InstanceLock verified (the user's own, mode 0700), so only this user can reach it. A
// launch connects, writes one request in the shared encoding (host/shared/hand_over_message.h) and reads
// the instance's one-word answer until the instance closes the connection. Each side also checks the
// other's user (SO_PEERCRED) and takes nothing from another.
//
// The path must fit sun_path (108 bytes with its end); a longer one is reached through the descriptor of the
// folder that the lock holds open ("/proc/self/fd/N/app.pellix.Pellix.socket"), which names the same verified
// folder and always fits.

// How long a launch waits for the instance to take its request and answer, and how long the instance waits
// for a connected launch to finish sending its request.
inline constexpr std::chrono::seconds kHandOverAnswerWait{10};
inline constexpr std::chrono::seconds kHandOverRequestWait{5};
// The most memory that the requests being read, on all connections together, may hold: room for one
// request of the largest size (a buffer may hold up to twice what it received), and for several real ones
// (a launch's links fit its arguments, a few MiB at most). A connection whose bytes would take more is
// answered "FAILED" at once, so a flood of connections that send without end costs this much, not 16 MiB
// each.
inline constexpr std::size_t kMaxHandOverBuffered = std::size_t{32} * 1024 * 1024;

struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
};

// The process at the other end of the connected socket `fd`, as the kernel saw it at connect or listen.
std::optional<PeerCredentials> peerCredentials(int fd);

// A launch's connection to the socket beside `lock`: blocking, with kHandOverAnswerWait as its send and
// receive time-out, and the process that listens there. None when nobody listens there (no instance, or one
// that is quitting) or when a process of another user does (not the instance, whatever it is).
struct HandOverConnection {
  ScopedFd fd;
  // Its number in this launch's PID namespace; 0 when it runs outside it (a sandbox's launch).
  pid_t instance = 0;
  // A pidfd of that very process, where the kernel gives one (SO_PEERPIDFD, Linux 6.5): it names the process
  // whatever the namespaces, and never a later one that took its number.
  ScopedFd instanceProcess;
};
std::optional<HandOverConnection> connectHandOverSocket(const InstanceLock& lock);

// The instance's side, served on a GLib main context without blocking it: each connection is read as its
// bytes arrive, and one that sends no whole request within kHandOverRequestWait is closed unanswered. A
// whole request goes to `serve`, whose reply is sent back (kUnreachable: none), and the connection is closed; a request
// that cannot be decoded, is larger than kMaxHandOverMessage or would take the memory of all connections beyond
// kMaxHandOverBuffered is answered "FAILED" with the reason. A connection from another user is closed at once. Once
// the last connection has gone, the memory its requests held is given back to the system. Main thread only.
class HandOverSocketServer {
 public:
  // Called with the request and its launch, which waits while its connection is open (SO_PEERCRED's process
  // closes it as soon as it stops waiting).
  using Serve = std::function<host::HandOverReply(const host::HandOverMessage&, const host::HandOverSender&)>;

  // Listens on the socket beside `lock`, which this process must hold: only the holder removes the file
  // that an earlier instance left and binds the name. Serves on `context` (null: the global default
  // context) for peers of `user`. Null with `error` set when it cannot listen.
  static std::unique_ptr<HandOverSocketServer> listen(const InstanceLock& lock, Serve serve, std::string& error,
                                                      GMainContext* context = nullptr, uid_t user = getuid());

  // Stops listening, removes the socket file and closes every connection not yet answered: those launches
  // see the instance gone.
  ~HandOverSocketServer();
  HandOverSocketServer(const HandOverSocketServer&) = delete;
  HandOverSocketServer& operator=(const HandOverSocketServer&) = delete;

  // From the start of a quit: launches find no socket any more (and wait for this process to end), and the
  // connections that were waiting in the backlog are reset. Requests already accepted are still answered.
  void stopListening();

 private:
  struct Connection;

  HandOverSocketServer(ScopedFd listener, int folder, Serve serve, GMainContext* context, uid_t user);
  static gboolean onListenerReady(gint fd, GIOCondition condition, gpointer data);
  static gboolean onAcceptAgain(gpointer data);
  void watchListener();
  void accept();
  void finish(Connection* connection);

  ScopedFd listener_;
  int folder_;  // the lock's folder, which outlives this
  Serve serve_;
  GMainContext* context_;
  uid_t user_;
  GUniquePtr<GSource> listenerSource_;
  GUniquePtr<GSource> acceptAgain_;  // while no descriptor is free for a connection
  std::vector<std::unique_ptr<Connection>> connections_;
  std::size_t buffered_ = 0;      // what the readers of `connections_` hold together
  std::size_t bufferedPeak_ = 0;  // the most since the memory was last given back
};

}  // namespace pellix::host::linux_host
