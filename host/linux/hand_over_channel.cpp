#include "host/linux/hand_over_channel.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>

#include "host/linux/activation_token.h"
#include "host/linux/application_id.h"
#include "host/linux/glib_ptr.h"
#include "host/linux/instance_lock.h"
#include "host/linux/scoped_fd.h"
#include "host/linux/step_stamp.h"
#include "host/linux/system.h"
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

constexpr int kBusCallTimeoutMs = 10'000;

GRefPtr<GDBusConnection> sessionBus(GUniquePtr<GError>& error) {
  return adoptGRef(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, GErrorOut(error)));
}

// A method of org.freedesktop.Application on `destination`, waiting for the answer. The bus never starts
// a program for it: a launch that finds no instance becomes one itself.
GUniquePtr<GVariant> callApplication(GDBusConnection* bus, const char* destination, const char* method,
                                     GVariant* parameters, GUniquePtr<GError>& error) {
  return GUniquePtr<GVariant>(g_dbus_connection_call_sync(
      bus, destination, kApplicationObjectPath, "org.freedesktop.Application", method, parameters, nullptr,
      G_DBUS_CALL_FLAGS_NO_AUTO_START, kBusCallTimeoutMs, nullptr, GErrorOut(error)));
}

GUniquePtr<GVariant> callBus(GDBusConnection* bus, const char* method, GVariant* parameters, const char* replyType,
                             GUniquePtr<GError>& error) {
  return GUniquePtr<GVariant>(g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method, parameters,
      G_VARIANT_TYPE(replyType), G_DBUS_CALL_FLAGS_NONE, kBusCallTimeoutMs, nullptr, GErrorOut(error)));
}

// The unique name of the application name's owner; empty when it has none.
std::string nameOwner(GDBusConnection* bus) {
  GUniquePtr<GError> error;
  const GUniquePtr<GVariant> reply = callBus(bus, "GetNameOwner", g_variant_new("(s)", kApplicationId), "(s)", error);
  if (!reply) return {};
  const gchar* owner = nullptr;
  g_variant_get(reply.get(), "(&s)", &owner);
  return owner;
}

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

// The process behind the bus connection `owner`, held open; null when it cannot be had.
std::unique_ptr<InstanceProcess> ownerProcess(GDBusConnection* bus, const std::string& owner) {
  GUniquePtr<GError> error;
  const GUniquePtr<GVariant> reply =
      callBus(bus, "GetConnectionUnixProcessID", g_variant_new("(s)", owner.c_str()), "(u)", error);
  if (!reply) return nullptr;
  guint32 pid = 0;
  g_variant_get(reply.get(), "(u)", &pid);
  return PidfdProcess::open(static_cast<pid_t>(pid));
}

// Whether `error` says that the instance is quitting and refused the request.
bool isQuitting(const GError* error) {
  if (!g_dbus_error_is_remote_error(error)) return false;
  const GUniquePtr<gchar> name(g_dbus_error_get_remote_error(error));
  return g_strcmp0(name.get(), kQuittingError) == 0;
}

// Whether `error` says that nobody (any more) owns the name: no instance on the bus yet, or one that gave
// up its name at the start of its quit, or ended while the call waited.
bool isGone(const GError* error) {
  return g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY);
}

gint64 glibDeadline(LaunchTime deadline) {
  const auto left = std::chrono::ceil<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
  return g_get_monotonic_time() + std::max<gint64>(left.count(), 0);
}

// The instance lock as the launch protocol uses it. Without a lock file (no private folder for one), this
// process is the only instance it knows of: the lock is always its own.
class FlockLaunchLock final : public LaunchLock {
 public:
  explicit FlockLaunchLock(InstanceLock* lock) : lock_(lock) {}
  bool tryAcquire() override { return lock_ == nullptr || lock_->tryAcquire(); }
  bool waitToAcquire(LaunchTime deadline) override {
    return lock_ == nullptr || lock_->waitForLockOrName(nullptr, nullptr, glibDeadline(deadline)) ==
                                   InstanceLock::WaitOutcome::kLockAcquired;
  }
  void release() override {
    if (lock_ != nullptr) lock_->release();
  }
  std::unique_ptr<InstanceProcess> holder() override {
    if (lock_ == nullptr) return nullptr;
    const std::optional<pid_t> pid = lock_->holder();
    if (!pid) return nullptr;
    std::unique_ptr<PidfdProcess> process = PidfdProcess::open(*pid);
    // Looked up again once it is open, so that it holds that process and not one that took its number since.
    if (process && lock_->holder() != pid) return nullptr;
    return process;
  }

 private:
  InstanceLock* lock_;
};

// One connection to the name's owner, by its unique name: the process asked is the one found.
class BusPeer final : public HandOverPeer {
 public:
  BusPeer(GDBusConnection* bus, std::string owner, std::optional<std::string> activationToken)
      : bus_(bus), owner_(std::move(owner)), activationToken_(std::move(activationToken)) {}

  std::unique_ptr<InstanceProcess> process() override { return ownerProcess(bus_, owner_); }

  // The platform data carries the launch's activation token, with which the instance may bring the page that
  // the request opens to the front; a quit opens nothing and carries none.
  HandOverReply send(const HandOverWork& work) override {
    GUniquePtr<GError> error;
    GUniquePtr<GVariant> reply;
    stepStamp("request-written");
    switch (work.kind) {
      case HandOverWork::Kind::kOpen:
      case HandOverWork::Kind::kQuit:
        reply = callApplication(
            bus_, owner_.c_str(), "ActivateAction",
            g_variant_new("(s@av@a{sv})", work.kind == HandOverWork::Kind::kOpen ? "open" : "quit",
                          g_variant_new_array(G_VARIANT_TYPE_VARIANT, nullptr, 0),
                          platformDataWith(work.kind == HandOverWork::Kind::kOpen ? activationToken_ : std::nullopt)),
            error);
        break;
      case HandOverWork::Kind::kLinks: {
        GVariantBuilder links;
        g_variant_builder_init(&links, G_VARIANT_TYPE_STRING_ARRAY);
        for (const std::string& link : work.links) g_variant_builder_add(&links, "s", link.c_str());
        reply = callApplication(bus_, owner_.c_str(), "Open",
                                g_variant_new("(as@a{sv})", &links, platformDataWith(activationToken_)), error);
        break;
      }
      case HandOverWork::Kind::kNothing:
      case HandOverWork::Kind::kAwaitInstance:
        reply = callApplication(bus_, owner_.c_str(), "Activate",
                                g_variant_new("(@a{sv})", platformDataWith(activationToken_)), error);
        break;
    }
    stepStamp("answer-read");
    if (reply) return {HandOverAnswer::kTaken, {}};
    if (isQuitting(error.get())) return {HandOverAnswer::kRefused, {}};
    if (isGone(error.get())) return {HandOverAnswer::kUnreachable, {}};
    return {HandOverAnswer::kFailed, error->message};
  }

 private:
  GDBusConnection* bus_;
  std::string owner_;
  std::optional<std::string> activationToken_;
};

// The hand-over channel: the application's name on the session bus.
class BusChannel final : public HandOverChannel {
 public:
  BusChannel(GDBusConnection* bus, std::optional<std::string> activationToken)
      : bus_(bus), activationToken_(std::move(activationToken)) {}
  std::unique_ptr<HandOverPeer> connect() override {
    std::string owner = nameOwner(bus_);
    if (owner.empty()) return nullptr;
    stepStamp("channel-connected");
    return std::make_unique<BusPeer>(bus_, std::move(owner), activationToken_);
  }

 private:
  GDBusConnection* bus_;
  std::optional<std::string> activationToken_;
};

LaunchTime steadyNow() { return std::chrono::steady_clock::now(); }

}  // namespace

int quitRunningInstance() {
  std::string lockError;
  // Without a lock file the quit still works; it then cannot tell a quitting Pellix from none.
  const std::unique_ptr<InstanceLock> lock = InstanceLock::open(lockError);
  GUniquePtr<GError> error;
  const GRefPtr<GDBusConnection> bus = sessionBus(error);
  if (!bus) {
    if (lock && lock->tryAcquire()) {
      std::fprintf(stderr, "pellix: Pellix is not running\n");
      return 0;
    }
    std::fprintf(stderr, "pellix: cannot reach a running Pellix without a D-Bus session bus: %s\n", error->message);
    return 1;
  }
  FlockLaunchLock launchLock(lock.get());
  BusChannel channel(bus.get(), std::nullopt);
  LinuxErrorLog errors;
  return host::quitRunningInstance(LaunchPorts{launchLock, channel, errors, steadyNow});
}

std::optional<int> handOverToRunningInstance(InstanceLock& lock, const CommandLine& command,
                                             const std::optional<std::string>& activationToken) {
  GUniquePtr<GError> error;
  const GRefPtr<GDBusConnection> bus = sessionBus(error);
  if (!bus) {
    std::fprintf(stderr, "pellix: Pellix runs already, and without a D-Bus session bus it cannot be reached: %s\n",
                 error->message);
    return 1;
  }
  HandOverWork work;
  if (command.service) {
    // Started by the bus for a message that it holds for the name's owner, whoever that is.
    work.kind = HandOverWork::Kind::kAwaitInstance;
  } else if (command.request == CommandLine::Request::kOpenAction) {
    work.kind = HandOverWork::Kind::kOpen;
  } else if (!command.links.empty()) {
    work = HandOverWork{HandOverWork::Kind::kLinks, command.links};
  }
  FlockLaunchLock launchLock(&lock);
  BusChannel channel(bus.get(), activationToken);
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
