#include "host/linux/remote_instance.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "host/linux/glib_ptr.h"
#include "host/linux/instance_lock.h"

namespace pellix::host::linux_host {

namespace {

constexpr int kBusCallTimeoutMs = 10'000;

gint64 waitDeadline() { return g_get_monotonic_time() + kInstanceWaitSeconds * G_USEC_PER_SEC; }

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

// A descriptor that becomes readable when the process behind the bus connection `owner` has ended; -1
// when it cannot be had.
int ownerProcess(GDBusConnection* bus, const std::string& owner) {
  GUniquePtr<GError> error;
  const GUniquePtr<GVariant> reply =
      callBus(bus, "GetConnectionUnixProcessID", g_variant_new("(s)", owner.c_str()), "(u)", error);
  if (!reply) return -1;
  guint32 pid = 0;
  g_variant_get(reply.get(), "(u)", &pid);
  return static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
}

// A pidfd of the process that holds `lock`, or -1 when none can be had. The holder is looked up again once
// the pidfd is open, so that it holds that process and not one that took its number since.
int holderDescriptor(const InstanceLock& lock) {
  const std::optional<pid_t> pid = lock.holder();
  if (!pid) return -1;
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, *pid, 0));
  if (pidfd >= 0 && lock.holder() != pid) {
    close(pidfd);
    return -1;
  }
  return pidfd;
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

// Sends the launch's request to the application's name. The platform data is empty: there is no window
// whose start-up the desktop could be told about.
GUniquePtr<GVariant> sendRequest(GDBusConnection* bus, const CommandLine& command, GUniquePtr<GError>& error) {
  if (command.request == CommandLine::Request::kOpenAction) {
    return callApplication(bus, kApplicationId, "ActivateAction",
                           g_variant_new_parsed("(%s, @av [], @a{sv} {})", "open"), error);
  }
  if (!command.links.empty()) {
    GVariantBuilder links;
    g_variant_builder_init(&links, G_VARIANT_TYPE_STRING_ARRAY);
    for (const std::string& link : command.links) g_variant_builder_add(&links, "s", link.c_str());
    return callApplication(bus, kApplicationId, "Open",
                           g_variant_new("(as@a{sv})", &links, g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
                           error);
  }
  return callApplication(bus, kApplicationId, "Activate",
                         g_variant_new("(@a{sv})", g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)), error);
}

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
  const gint64 deadline = waitDeadline();
  while (true) {
    const std::string owner = nameOwner(bus.get());
    if (!owner.empty()) {
      const int process = ownerProcess(bus.get(), owner);
      error.reset();
      // To the owner found, so that the process waited for below is the one asked.
      const GUniquePtr<GVariant> reply = callApplication(
          bus.get(), owner.c_str(), "ActivateAction", g_variant_new_parsed("(%s, @av [], @a{sv} {})", "quit"), error);
      if (!reply && !isQuitting(error.get()) && !isGone(error.get())) {
        if (process >= 0) close(process);
        std::fprintf(stderr, "pellix: the running Pellix did not take the request to quit: %s\n", error->message);
        return 1;
      }
      bool ended = true;
      if (process >= 0) {
        pollfd exited{process, POLLIN, 0};
        const gint64 left = deadline - g_get_monotonic_time();
        ended = left > 0 && poll(&exited, 1, static_cast<int>(left / 1000 + 1)) == 1;
        close(process);
      }
      // The lock is free once its holder has ended.
      ended = ended && (!lock || lock->waitForLockOrName(nullptr, nullptr, deadline) ==
                                     InstanceLock::WaitOutcome::kLockAcquired);
      if (!ended) {
        std::fprintf(stderr, "pellix: the running Pellix did not end within %d s of the request to quit\n",
                     static_cast<int>(kInstanceWaitSeconds));
        return 1;
      }
      if (lock) lock->release();
      return 0;
    }
    // No owner: none runs, or one is starting (not on the bus yet), or one is quitting (it gives up its name
    // at the start of its quit).
    if (!lock || lock->tryAcquire()) {
      if (lock) lock->release();
      std::fprintf(stderr, "pellix: Pellix is not running\n");
      return 0;
    }
    // The holder gives the lock back as it closes its files, a moment before its process has ended.
    const int holder = holderDescriptor(*lock);
    const InstanceLock::WaitOutcome outcome = lock->waitForLockOrName(bus.get(), kApplicationId, deadline);
    bool ended = outcome == InstanceLock::WaitOutcome::kLockAcquired;
    if (ended && holder >= 0) {
      pollfd exited{holder, POLLIN, 0};
      const gint64 left = deadline - g_get_monotonic_time();
      ended = left > 0 && poll(&exited, 1, static_cast<int>(left / 1000 + 1)) == 1;
    }
    if (holder >= 0) close(holder);
    switch (outcome) {
      case InstanceLock::WaitOutcome::kLockAcquired:
        lock->release();
        if (!ended) {
          std::fprintf(stderr, "pellix: the running Pellix did not end within %d s of the request to quit\n",
                       static_cast<int>(kInstanceWaitSeconds));
          return 1;
        }
        return 0;
      case InstanceLock::WaitOutcome::kNameOwned:
        continue;  // a Pellix that was starting is on the bus now: ask it
      case InstanceLock::WaitOutcome::kTimedOut:
        std::fprintf(stderr, "pellix: the running Pellix did not end, nor take the request to quit, within %d s\n",
                     static_cast<int>(kInstanceWaitSeconds));
        return 1;
    }
  }
}

std::optional<int> handOverToRunningInstance(InstanceLock& lock, const CommandLine& command) {
  GUniquePtr<GError> error;
  const GRefPtr<GDBusConnection> bus = sessionBus(error);
  if (!bus) {
    std::fprintf(stderr, "pellix: Pellix runs already, and without a D-Bus session bus it cannot be reached: %s\n",
                 error->message);
    return 1;
  }
  const gint64 deadline = waitDeadline();
  while (true) {
    // After a refusal the instance is quitting, and only its end lets this launch go on.
    bool nameWillDo = true;
    if (command.service) {
      // Started by the bus for a message that it holds for the name's owner, whoever that is.
      if (!nameOwner(bus.get()).empty()) return 0;
    } else {
      error.reset();
      if (sendRequest(bus.get(), command, error)) return 0;
      if (isQuitting(error.get())) {
        nameWillDo = false;
      } else if (!isGone(error.get())) {
        std::fprintf(stderr, "pellix: the running Pellix did not take the request: %s\n", error->message);
        return 1;
      }
    }
    switch (lock.waitForLockOrName(bus.get(), nameWillDo ? kApplicationId : nullptr, deadline)) {
      case InstanceLock::WaitOutcome::kLockAcquired:
        return std::nullopt;
      case InstanceLock::WaitOutcome::kNameOwned:
        continue;
      case InstanceLock::WaitOutcome::kTimedOut:
        std::fprintf(stderr, "pellix: the running Pellix neither took the request nor ended within %d s\n",
                     static_cast<int>(kInstanceWaitSeconds));
        return 1;
    }
  }
}

}  // namespace pellix::host::linux_host
