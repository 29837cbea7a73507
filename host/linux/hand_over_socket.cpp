#include "host/linux/hand_over_socket.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <malloc.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "host/linux/application_id.h"
#include "host/linux/instance_lock.h"

namespace pellix::host::linux_host {

namespace {

using host::HandOverAnswer;
using host::HandOverMessageReader;
using host::HandOverReply;

// What the readers may have held at most before memory is given back when the last connection goes: a few
// ordinary requests' worth.
constexpr std::size_t kGiveBackAbove = std::size_t{1} * 1024 * 1024;

// SO_PEERPIDFD (Linux 6.5), which the C library's headers here do not name yet.
#ifdef SO_PEERPIDFD
constexpr int kPeerPidfd = SO_PEERPIDFD;
#else
constexpr int kPeerPidfd = 77;
#endif

std::string socketName() { return std::string(kApplicationId) + ".socket"; }

// The socket's address beside `lock`: its path, or, when that does not fit, the same file reached through
// the folder descriptor that the lock holds.
sockaddr_un addressBeside(const InstanceLock& lock, socklen_t& length) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string path = lock.folderPath() + "/" + socketName();
  if (path.size() >= sizeof(address.sun_path)) {
    path = "/proc/self/fd/" + std::to_string(lock.folder()) + "/" + socketName();
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return address;
}

std::string systemError(const std::string& what, int error) { return what + ": " + std::strerror(error); }

// The answer to one request: small enough for any socket buffer, so one non-blocking send takes it whole.
void sendAnswer(int fd, const HandOverReply& reply) {
  const std::string answer = host::encodeHandOverAnswer(reply);
  if (!answer.empty()) send(fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

// The launch at the other end of a connection. It keeps its end open until it has read the answer and closes
// it as soon as it gives up, also with its request unread here (a stopped instance that resumes, a main
// thread that was busy): the kernel then reports the hang-up.
class SocketSender final : public host::HandOverSender {
 public:
  explicit SocketSender(int fd) : fd_(fd) {}
  bool waits() const override {
    pollfd state{fd_, POLLRDHUP, 0};
    if (poll(&state, 1, 0) < 0) return false;
    return (state.revents & (POLLHUP | POLLRDHUP | POLLERR)) == 0;
  }

 private:
  int fd_;
};

}  // namespace

std::optional<PeerCredentials> peerCredentials(int fd) {
  ucred credentials{};
  socklen_t size = sizeof(credentials);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 || size != sizeof(credentials)) {
    return std::nullopt;
  }
  return PeerCredentials{credentials.pid, credentials.uid};
}

std::optional<HandOverConnection> connectHandOverSocket(const InstanceLock& lock) {
  ScopedFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::nullopt;
  // Bounds the connect (a full backlog), the request's writing and the wait for the answer.
  const timeval wait{static_cast<time_t>(kHandOverAnswerWait.count()), 0};
  setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof(wait));
  setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
  socklen_t length = 0;
  const sockaddr_un address = addressBeside(lock, length);
  if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) return std::nullopt;
  const std::optional<PeerCredentials> peer = peerCredentials(fd.get());
  if (!peer || peer->uid != getuid()) return std::nullopt;
  HandOverConnection connection{std::move(fd), peer->pid, {}};
  // Older kernels refuse the option (ENOPROTOOPT); the number then has to do.
  int pidfd = -1;
  socklen_t size = sizeof(pidfd);
  if (getsockopt(connection.fd.get(), SOL_SOCKET, kPeerPidfd, &pidfd, &size) == 0 && size == sizeof(pidfd)) {
    connection.instanceProcess.reset(pidfd);
  }
  return connection;
}

// One accepted launch, until it has been answered or given up.
struct HandOverSocketServer::Connection {
  HandOverSocketServer* server;
  ScopedFd fd;
  HandOverMessageReader reader;
  std::size_t held = 0;  // what `reader` holds, as counted in the server's total
  GUniquePtr<GSource> readable;
  GUniquePtr<GSource> timeOut;

  Connection(HandOverSocketServer* owner, ScopedFd socket) : server(owner), fd(std::move(socket)) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { stopWatching(); }

  void stopWatching() {
    readable.reset();
    timeOut.reset();
  }

  static gboolean onReadable(gint /*fd*/, GIOCondition /*condition*/, gpointer data) {
    static_cast<Connection*>(data)->read();
    return G_SOURCE_CONTINUE;
  }

  static gboolean onTimeOut(gpointer data) {
    auto* connection = static_cast<Connection*>(data);
    connection->server->finish(connection);
    return G_SOURCE_REMOVE;
  }

  void read() {
    char buffer[64 * 1024];
    // A few reads a wake-up, so that one large request does not hold the loop; the rest comes next time.
    for (int round = 0; round < 16; ++round) {
      const ssize_t got = recv(fd.get(), buffer, sizeof(buffer), MSG_DONTWAIT);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (got <= 0) {
        // The launch went away before its request was whole: nothing to answer.
        server->finish(this);
        return;
      }
      if (!fits(static_cast<std::size_t>(got))) {
        refuse("the instance is busy with other requests");
        return;
      }
      const HandOverMessageReader::State state = reader.add(std::string_view(buffer, static_cast<std::size_t>(got)));
      account();
      if (state == HandOverMessageReader::State::kIncomplete) continue;
      answer();
      return;
    }
  }

  // Whether the reader may take `incoming` more bytes: what it would hold then, its buffer grown as a string
  // grows (to twice its size, or to what it must hold), keeps the total of all connections within its bound.
  bool fits(std::size_t incoming) const {
    const std::string& message = reader.message();
    const std::size_t needed = message.size() + incoming;
    const std::size_t grown = needed > message.capacity() ? std::max(needed, 2 * message.capacity()) : held;
    return server->buffered_ - held + grown <= kMaxHandOverBuffered;
  }

  // Counts what the reader holds now in the server's total.
  void account() {
    const std::size_t now = reader.message().capacity();
    server->buffered_ = server->buffered_ - held + now;
    held = now;
    server->bufferedPeak_ = std::max(server->bufferedPeak_, server->buffered_);
  }

  void refuse(const std::string& reason) {
    stopWatching();
    sendAnswer(fd.get(), HandOverReply{HandOverAnswer::kFailed, reason});
    server->finish(this);
  }

  void answer() {
    // Nothing else may end this connection while its request is served (serving may run a nested loop).
    stopWatching();
    const HandOverReply reply = host::answerHandOver(reader, [this](const host::HandOverMessage& message) {
      return server->serve_(message, SocketSender(fd.get()));
    });
    sendAnswer(fd.get(), reply);
    server->finish(this);
  }
};

HandOverSocketServer::HandOverSocketServer(ScopedFd listener, int folder, Serve serve, GMainContext* context,
                                           uid_t user)
    : listener_(std::move(listener)), folder_(folder), serve_(std::move(serve)), context_(context), user_(user) {
  watchListener();
}

void HandOverSocketServer::watchListener() {
  listenerSource_ = attachSource(g_unix_fd_source_new(listener_.get(), G_IO_IN),
                                 G_SOURCE_FUNC(&HandOverSocketServer::onListenerReady), this, context_);
}

std::unique_ptr<HandOverSocketServer> HandOverSocketServer::listen(const InstanceLock& lock, Serve serve,
                                                                   std::string& error, GMainContext* context,
                                                                   uid_t user) {
  const std::string path = lock.folderPath() + "/" + socketName();
  if (!lock.held()) {
    error = "only the instance serves the socket " + path;
    return nullptr;
  }
  ScopedFd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listener) {
    error = systemError("cannot make the socket " + path, errno);
    return nullptr;
  }
  // A file of that name is left over from an earlier instance, which has ended: this process holds the lock.
  if (unlinkat(lock.folder(), socketName().c_str(), 0) != 0 && errno != ENOENT) {
    error = systemError("cannot replace the socket " + path, errno);
    return nullptr;
  }
  socklen_t length = 0;
  const sockaddr_un address = addressBeside(lock, length);
  if (bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
      ::listen(listener.get(), SOMAXCONN) != 0) {
    error = systemError("cannot listen on the socket " + path, errno);
    return nullptr;
  }
  return std::unique_ptr<HandOverSocketServer>(
      new HandOverSocketServer(std::move(listener), lock.folder(), std::move(serve), context, user));
}

HandOverSocketServer::~HandOverSocketServer() {
  stopListening();
  connections_.clear();
}

void HandOverSocketServer::stopListening() {
  if (!listener_) return;
  listenerSource_.reset();
  acceptAgain_.reset();
  listener_.reset();
  // Still the lock's holder: nobody else has bound the name since.
  unlinkat(folder_, socketName().c_str(), 0);
}

gboolean HandOverSocketServer::onListenerReady(gint /*fd*/, GIOCondition /*condition*/, gpointer data) {
  static_cast<HandOverSocketServer*>(data)->accept();
  return G_SOURCE_CONTINUE;
}

gboolean HandOverSocketServer::onAcceptAgain(gpointer data) {
  auto* server = static_cast<HandOverSocketServer*>(data);
  server->acceptAgain_.reset();
  server->watchListener();
  return G_SOURCE_REMOVE;
}

void HandOverSocketServer::accept() {
  while (listener_) {
    ScopedFd fd(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!fd) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // EAGAIN: none waits. Anything else (a full descriptor table) leaves the launch in the backlog, to be
      // taken a moment later or to time out itself; the listener, still readable, is not watched meanwhile,
      // or the loop would spin on it.
      if (errno != EAGAIN && errno != EWOULDBLOCK && acceptAgain_ == nullptr) {
        listenerSource_.reset();
        acceptAgain_ = attachSource(g_timeout_source_new(100), &HandOverSocketServer::onAcceptAgain, this, context_);
      }
      return;
    }
    const std::optional<PeerCredentials> peer = peerCredentials(fd.get());
    if (!peer || peer->uid != user_) continue;  // another user's process: closed unanswered
    auto connection = std::make_unique<Connection>(this, std::move(fd));
    connection->readable = attachSource(
        g_unix_fd_source_new(connection->fd.get(), static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR)),
        G_SOURCE_FUNC(&Connection::onReadable), connection.get(), context_);
    connection->timeOut = attachSource(g_timeout_source_new_seconds(static_cast<guint>(kHandOverRequestWait.count())),
                                       &Connection::onTimeOut, connection.get(), context_);
    connections_.push_back(std::move(connection));
  }
}

void HandOverSocketServer::finish(Connection* connection) {
  const auto found =
      std::find_if(connections_.begin(), connections_.end(),
                   [connection](const std::unique_ptr<Connection>& each) { return each.get() == connection; });
  if (found == connections_.end()) return;
  buffered_ -= (*found)->held;
  connections_.erase(found);
  // Large buffers, once freed, stay with the allocator (glibc raises its mmap threshold as they go, so
  // later ones come from the heap); after a flood the last connection's end gives them back to the system.
  if (connections_.empty() && bufferedPeak_ > kGiveBackAbove) {
    malloc_trim(0);
    bufferedPeak_ = 0;
  }
}

}  // namespace pellix::host::linux_host
