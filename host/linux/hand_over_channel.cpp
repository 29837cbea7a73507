#include "host/linux/hand_over_channel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "host/linux/hand_over_socket.h"
#include "host/linux/instance_lock.h"
#include "host/linux/scoped_fd.h"
#include "host/linux/step_stamp.h"
#include "host/shared/hand_over_message.h"
#include "host/shared/instance_launch.h"

namespace pellix::host::linux_host {

namespace {

using host::HandOverAnswer;
using host::HandOverChannel;
using host::HandOverPeer;
using host::HandOverReply;
using host::HandOverWork;
using host::InstanceProcess;
using host::LaunchLock;
using host::LaunchTime;

// The longest answer read: a word and a reason.
constexpr std::size_t kMaxAnswer = 4096;

// One connection to the socket; the instance reads one request from it, answers and closes it.
class SocketPeer final : public HandOverPeer {
 public:
  SocketPeer(ScopedFd fd, pid_t pid, ScopedFd pidfd, std::optional<std::string> activationToken)
      : fd_(std::move(fd)), pid_(pid), pidfd_(std::move(pidfd)), activationToken_(std::move(activationToken)) {}

  // The pidfd the socket gave, which names the instance also from another PID namespace (where its number
  // is 0), else one opened by number.
  std::unique_ptr<InstanceProcess> process() override {
    if (pidfd_) {
      ScopedFd copy(fcntl(pidfd_.get(), F_DUPFD_CLOEXEC, 0));
      if (copy) return openInstanceProcess(pid_, std::move(copy));
    }
    return openInstanceProcess(pid_);
  }

  HandOverReply send(const HandOverWork& work, LaunchTime deadline) override {
    // A quit opens no page and carries no token.
    const bool quit = work.kind == HandOverWork::Kind::kQuit;
    const std::string request = host::encodeHandOver(host::handOverOf(work, quit ? std::nullopt : activationToken_));
    // Writing and reading end at the launch's deadline; past it, the connection is closed (with this peer), so
    // that the instance, which looks before it serves, drops the request unserved.
    const auto left = std::chrono::ceil<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
    const auto wait = std::max(left, std::chrono::microseconds{1000});
    const timeval bound{static_cast<time_t>(wait.count() / 1'000'000),
                        static_cast<suseconds_t>(wait.count() % 1'000'000)};
    setsockopt(fd_.get(), SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof(bound));
    setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof(bound));
    return exchange(request);
  }

  // Writes `request` and reads the answer until the instance closes the connection. Unreachable when the
  // instance went away first: it ended, or its quit began while this waited in its backlog. An instance
  // that refuses a request before reading all of it still answers: the answer is read whatever the writing
  // met.
  HandOverReply exchange(const std::string& request) {
    for (std::size_t sent = 0; sent < request.size();) {
      const ssize_t wrote = ::send(fd_.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote <= 0) break;
      sent += static_cast<std::size_t>(wrote);
    }
    stepStamp("request-written");
    std::string answer;
    char buffer[1024];
    while (answer.size() < kMaxAnswer) {
      const ssize_t got = recv(fd_.get(), buffer, sizeof(buffer), 0);
      if (got < 0 && errno == EINTR) continue;
      // The end, or the reset of a connection that the instance closed with bytes of the request unread.
      if (got <= 0) break;
      answer.append(buffer, static_cast<std::size_t>(got));
    }
    stepStamp("answer-read");
    return host::decodeHandOverAnswer(answer);
  }

 private:
  ScopedFd fd_;
  pid_t pid_;
  ScopedFd pidfd_;
  std::optional<std::string> activationToken_;
};

// The hand-over channel: the socket beside the instance lock.
class SocketChannel final : public HandOverChannel {
 public:
  SocketChannel(const InstanceLock& lock, std::optional<std::string> activationToken)
      : lock_(lock), activationToken_(std::move(activationToken)) {}

  std::unique_ptr<HandOverPeer> connect() override {
    std::optional<HandOverConnection> socket = connectHandOverSocket(lock_);
    if (!socket) return nullptr;
    stepStamp("channel-connected");
    return std::make_unique<SocketPeer>(std::move(socket->fd), socket->instance, std::move(socket->instanceProcess),
                                        activationToken_);
  }

 private:
  const InstanceLock& lock_;
  std::optional<std::string> activationToken_;
};

}  // namespace

std::unique_ptr<host::HandOverChannel> makeSocketChannel(const InstanceLock& lock,
                                                         std::optional<std::string> activationToken) {
  return std::make_unique<SocketChannel>(lock, std::move(activationToken));
}

}  // namespace pellix::host::linux_host
