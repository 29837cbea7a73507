#include "host/linux/hand_over_channel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>

#include "host/linux/hand_over_socket.h"
#include "host/linux/instance_lock.h"
#include "host/linux/scoped_fd.h"
#include "host/linux/step_stamp.h"
#include "host/linux/system.h"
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
using host::LaunchOutcome;
using host::LaunchPorts;
using host::LaunchTime;

// The longest answer read: a word and a reason.
constexpr std::size_t kMaxAnswer = 4096;

// A process held open by a pidfd, which becomes readable once the process has ended.
class PidfdProcess final : public InstanceProcess {
 public:
  PidfdProcess(pid_t pid, ScopedFd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}

  // A pidfd of `pid`; null when it cannot be had (the process has ended already, or the system has none).
  static std::unique_ptr<PidfdProcess> open(pid_t pid) {
    ScopedFd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
    if (!pidfd) return nullptr;
    return std::make_unique<PidfdProcess>(pid, std::move(pidfd));
  }

  long id() const override { return pid_; }
  bool waitForEnd(LaunchTime deadline) override {
    while (true) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd exited{pidfd_.get(), POLLIN, 0};
      const int ready = poll(&exited, 1, static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0)));
      if (ready == 1) return true;
      if (ready == 0 || errno != EINTR) return false;
    }
  }

 private:
  pid_t pid_;
  ScopedFd pidfd_;
};

// The instance lock as the launch protocol uses it.
class FlockLaunchLock final : public LaunchLock {
 public:
  explicit FlockLaunchLock(InstanceLock& lock) : lock_(lock) {}
  bool tryAcquire() override { return lock_.tryAcquire(); }
  bool waitToAcquire(LaunchTime deadline) override { return lock_.waitForLock(deadline); }
  void release() override { lock_.release(); }
  std::unique_ptr<InstanceProcess> holder() override {
    const std::optional<pid_t> pid = lock_.holder();
    if (!pid) return nullptr;
    std::unique_ptr<PidfdProcess> process = PidfdProcess::open(*pid);
    // Looked up again once it is open, so that it holds that process and not one that took its number since.
    if (process && lock_.holder() != pid) return nullptr;
    return process;
  }

 private:
  InstanceLock& lock_;
};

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
      if (copy) return std::make_unique<PidfdProcess>(pid_, std::move(copy));
    }
    return PidfdProcess::open(pid_);
  }

  // The request carries the launch's activation token, with which the instance may bring the page that the
  // request opens to the front; a quit opens nothing and carries none.
  HandOverReply send(const HandOverWork& work) override {
    const bool quit = work.kind == HandOverWork::Kind::kQuit;
    return exchange(host::encodeHandOver(host::handOverOf(work, quit ? std::nullopt : activationToken_)));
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
  // `awaitServing`: a connection counts only once the instance has answered "await", that is, once its main
  // loop serves requests, which it does only after it has taken its name on the bus. A launch by the
  // desktop, whose message the bus holds for that name, needs no less.
  SocketChannel(const InstanceLock& lock, std::optional<std::string> activationToken, bool awaitServing)
      : lock_(lock), activationToken_(std::move(activationToken)), awaitServing_(awaitServing) {}

  std::unique_ptr<HandOverPeer> connect() override {
    std::optional<HandOverConnection> socket = connectHandOverSocket(lock_);
    if (!socket) return nullptr;
    stepStamp("channel-connected");
    auto connection = std::make_unique<SocketPeer>(std::move(socket->fd), socket->instance,
                                                   std::move(socket->instanceProcess), activationToken_);
    if (awaitServing_) {
      const std::string request = host::encodeHandOver(host::handOverOf({HandOverWork::Kind::kAwaitInstance, {}}));
      if (connection->exchange(request).answer != HandOverAnswer::kTaken) return nullptr;
    }
    return connection;
  }

 private:
  const InstanceLock& lock_;
  std::optional<std::string> activationToken_;
  bool awaitServing_;
};

LaunchTime steadyNow() { return std::chrono::steady_clock::now(); }

}  // namespace

int quitRunningInstance() {
  std::string lockError;
  const std::unique_ptr<InstanceLock> lock = InstanceLock::open(lockError);
  if (!lock) {
    // The socket lives beside the lock file: an instance without a folder for them serves none.
    std::fprintf(stderr, "pellix: cannot reach a running Pellix: no private folder for the instance lock (%s)\n",
                 lockError.c_str());
    return 1;
  }
  FlockLaunchLock launchLock(*lock);
  SocketChannel channel(*lock, std::nullopt, false);
  LinuxErrorLog errors;
  return host::quitRunningInstance(LaunchPorts{launchLock, channel, errors, steadyNow});
}

std::optional<int> handOverToRunningInstance(InstanceLock& lock, const CommandLine& command,
                                             const std::optional<std::string>& activationToken) {
  HandOverWork work;
  if (command.service) {
    // Started by the bus for a message that it holds for the name's owner, whoever that is.
    work.kind = HandOverWork::Kind::kAwaitInstance;
  } else if (command.request == CommandLine::Request::kOpenAction) {
    work.kind = HandOverWork::Kind::kOpen;
  } else if (!command.links.empty()) {
    work = HandOverWork{HandOverWork::Kind::kLinks, command.links};
  }
  FlockLaunchLock launchLock(lock);
  SocketChannel channel(lock, activationToken, command.service);
  LinuxErrorLog errors;
  switch (becomeInstanceOrHandOver(LaunchPorts{launchLock, channel, errors, steadyNow}, work)) {
    case LaunchOutcome::kInstance:
      return std::nullopt;
    case LaunchOutcome::kHandedOver:
      return 0;
    case LaunchOutcome::kFailed:
      return 1;
  }
  return 1;
}

}  // namespace pellix::host::linux_host
