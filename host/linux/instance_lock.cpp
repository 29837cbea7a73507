#include "host/linux/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

#include "host/linux/glib_ptr.h"
#include "host/linux/remote_instance.h"

namespace pellix::host::linux_host {

namespace {

std::string systemError(const std::string& what, int error) { return what + ": " + std::strerror(error); }

// `runtime` when it names a folder; else FALLBACKPARENT/pellix-UID, made here, and used only while it is a
// real folder (not a link) of this user with no access for anybody else. Empty with `error` set otherwise.
std::string lockFolder(const char* runtime, const std::string& fallbackParent, std::string& error) {
  struct stat status = {};
  if (runtime != nullptr && runtime[0] == '/' && stat(runtime, &status) == 0 && S_ISDIR(status.st_mode)) {
    return runtime;
  }
  std::string folder = fallbackParent + "/pellix-" + std::to_string(getuid());
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    error = systemError("cannot make the folder " + folder, errno);
    return {};
  }
  if (lstat(folder.c_str(), &status) != 0) {
    error = systemError("cannot use the folder " + folder, errno);
    return {};
  }
  if (!S_ISDIR(status.st_mode) || status.st_uid != getuid() || (status.st_mode & 077) != 0) {
    error = "the folder " + folder + " is not a private folder of this user";
    return {};
  }
  return folder;
}

}  // namespace

// The thread that waits for the lock and what it shares with the caller, kept alive by both.
struct InstanceLock::Waiter {
  int fd = -1;  // its own descriptor of the lock's open file, so the lock it takes is the caller's
  std::atomic<bool> acquired{false};
  GUniquePtr<GMainContext> context{g_main_context_new()};

  Waiter() = default;
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;
  ~Waiter() {
    if (fd >= 0) close(fd);
  }
};

InstanceLock::InstanceLock(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

InstanceLock::~InstanceLock() { close(fd_); }

std::unique_ptr<InstanceLock> InstanceLock::open(std::string& error) {
  return open(std::getenv("XDG_RUNTIME_DIR"), "/tmp", error);
}

std::unique_ptr<InstanceLock> InstanceLock::open(const char* runtimeFolder, const std::string& fallbackParent,
                                                 std::string& error) {
  const std::string folder = lockFolder(runtimeFolder, fallbackParent, error);
  if (folder.empty()) return nullptr;
  std::string path = folder + "/" + kApplicationId + ".lock";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    error = systemError("cannot open the lock file " + path, errno);
    return nullptr;
  }
  return std::unique_ptr<InstanceLock>(new InstanceLock(fd, std::move(path)));
}

std::optional<pid_t> InstanceLock::holder() const {
  struct stat own = {};
  if (fstat(fd_, &own) != 0) return std::nullopt;
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    // "7: FLOCK  ADVISORY  WRITE 1234 00:1f:5678 0 EOF"; a lock still waited for has "->" after the number.
    std::istringstream fields(line);
    std::string number;
    std::string kind;
    std::string mode;
    std::string access;
    long pid = 0;
    std::string file;
    if (!(fields >> number >> kind >> mode >> access >> pid >> file) || kind != "FLOCK") continue;
    unsigned major = 0;
    unsigned minor = 0;
    unsigned long long inode = 0;
    if (std::sscanf(file.c_str(), "%x:%x:%llu", &major, &minor, &inode) != 3) continue;
    if (inode != own.st_ino || makedev(major, minor) != own.st_dev) continue;
    if (pid <= 0 || pid == getpid()) return std::nullopt;
    return static_cast<pid_t>(pid);
  }
  return std::nullopt;
}

bool InstanceLock::tryAcquire() {
  if (held_ || (waiter_ && waiter_->acquired.load())) return held_ = true;
  while (true) {
    if (flock(fd_, LOCK_EX | LOCK_NB) == 0) return held_ = true;
    if (errno != EINTR) return false;
  }
}

void InstanceLock::release() {
  if (!held()) return;
  flock(fd_, LOCK_UN);
  held_ = false;
  // A lock that the waiting thread took is given back with it; that thread has ended.
  waiter_.reset();
}

InstanceLock::WaitOutcome InstanceLock::waitForLockOrName(GDBusConnection* bus, const char* name, gint64 deadline) {
  if (tryAcquire()) return WaitOutcome::kLockAcquired;
  if (!waiter_) {
    auto waiter = std::make_shared<Waiter>();
    waiter->fd = fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (waiter->fd >= 0) {
      // Blocks in the kernel until the holder ends, then wakes the caller's loop. Detached: a process that
      // ends while the holder still runs simply ends this thread too.
      std::thread([waiter] {
        while (flock(waiter->fd, LOCK_EX) != 0 && errno == EINTR) {
        }
        waiter->acquired.store(true);
        g_main_context_wakeup(waiter->context.get());
      }).detach();
    }
    waiter_ = std::move(waiter);
  }
  GMainContext* context = waiter_->context.get();
  g_main_context_push_thread_default(context);
  bool named = false;
  guint watch = 0;
  if (bus != nullptr && name != nullptr) {
    watch = g_bus_watch_name_on_connection(
        bus, name, G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection* /*bus*/, const gchar* /*name*/, const gchar* /*owner*/, gpointer flag) {
          *static_cast<bool*>(flag) = true;
        },
        nullptr, &named, nullptr);
  }
  WaitOutcome outcome = WaitOutcome::kTimedOut;
  while (true) {
    if (waiter_->acquired.load()) {
      held_ = true;
      outcome = WaitOutcome::kLockAcquired;
      break;
    }
    if (named) {
      outcome = WaitOutcome::kNameOwned;
      break;
    }
    const gint64 left = deadline - g_get_monotonic_time();
    if (left <= 0) break;
    // Wakes the loop at the deadline; the waiting thread and the bus wake it before.
    GUniquePtr<GSource> timer(g_timeout_source_new(static_cast<guint>(left / 1000 + 1)));
    g_source_set_callback(
        timer.get(), [](gpointer) { return G_SOURCE_REMOVE; }, nullptr, nullptr);
    g_source_attach(timer.get(), context);
    g_main_context_iteration(context, TRUE);
  }
  if (watch != 0) g_bus_unwatch_name(watch);
  g_main_context_pop_thread_default(context);
  return outcome;
}

}  // namespace pellix::host::linux_host
