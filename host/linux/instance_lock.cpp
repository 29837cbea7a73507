#include "host/linux/instance_lock.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "host/linux/application_id.h"
#include "host/linux/step_stamp.h"

namespace pellix::host::linux_host {

namespace {

std::string systemError(const std::string& what, int error) { return what + ": " + std::strerror(error); }

// Opens the folder `name` inside `parent` (an absolute path when `parent` is -1) without following a link in
// its place, making it with mode 0700 first when `make` is set and it does not exist. It is used only when
// it belongs to `user` and nobody else may write to it (`othersMayEnter`) or even enter it. A folder that
// only the user may write to cannot be made, replaced or filled by another user, so no other user can put
// a lock there first.
ScopedFd openPrivateFolder(int parent, const std::string& name, const std::string& path, uid_t user, bool make,
                           bool othersMayEnter, std::string& error) {
  if (make && mkdirat(parent < 0 ? AT_FDCWD : parent, name.c_str(), 0700) != 0 && errno != EEXIST) {
    error = systemError("cannot make the folder " + path, errno);
    return {};
  }
  ScopedFd folder(
      openat(parent < 0 ? AT_FDCWD : parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) {
    error = systemError("cannot use the folder " + path, errno);
    return {};
  }
  struct stat status = {};
  if (fstat(folder.get(), &status) != 0 || status.st_uid != user ||
      (status.st_mode & (othersMayEnter ? 022 : 077)) != 0) {
    error = "the folder " + path +
            (othersMayEnter ? " is not a folder that only this user can write to"
                            : " is not a private folder of this user");
    return {};
  }
  return folder;
}

// Opens (creating) the lock file in `folder`; only a regular file of `user` will do.
ScopedFd openLockFile(const ScopedFd& folder, const std::string& path, uid_t user, std::string& error) {
  ScopedFd fd(openat(folder.get(), (std::string(kApplicationId) + ".lock").c_str(),
                     O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
  if (!fd) {
    error = systemError("cannot open the lock file " + path, errno);
    return {};
  }
  struct stat status = {};
  if (fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != user) {
    error = "the lock file " + path + " is not a file of this user";
    return {};
  }
  return fd;
}

// The user's home folder as the user database names it: the same for every launch of the user, whatever
// its environment says.
std::string homeOf(uid_t user) {
  std::vector<char> buffer(16384);
  passwd entry = {};
  passwd* found = nullptr;
  if (getpwuid_r(user, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return {};
  return found->pw_dir != nullptr ? found->pw_dir : "";
}

}  // namespace

// The thread that waits for the lock and what it shares with the caller, kept alive by both.
struct InstanceLock::Waiter {
  ScopedFd fd;  // its own descriptor of the lock's open file, so the lock it takes is the caller's
  std::mutex mutex;
  std::condition_variable changed;
  bool acquired = false;  // under `mutex`

  Waiter() = default;
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;
  ~Waiter() = default;
};

InstanceLock::InstanceLock(ScopedFd fd, ScopedFd folder, std::string path, std::string folderPath)
    : fd_(std::move(fd)), folder_(std::move(folder)), path_(std::move(path)), folderPath_(std::move(folderPath)) {}

InstanceLock::~InstanceLock() = default;

std::unique_ptr<InstanceLock> InstanceLock::open(std::string& error) {
  return open(std::getenv("XDG_RUNTIME_DIR"), homeOf(getuid()), getuid(), error);
}

std::unique_ptr<InstanceLock> InstanceLock::open(const char* runtimeFolder, const std::string& home, uid_t user,
                                                 std::string& error) {
  const std::string name = std::string("/") + kApplicationId + ".lock";
  std::string runtimeError = "XDG_RUNTIME_DIR is not set";
  if (runtimeFolder != nullptr && runtimeFolder[0] == '/') {
    // The login's own folder: this user's, mode 0700, as the session manager makes it.
    ScopedFd folder = openPrivateFolder(-1, runtimeFolder, runtimeFolder, user, false, false, runtimeError);
    struct stat status = {};
    if (folder && fstat(folder.get(), &status) == 0 && (status.st_mode & 0777) != 0700) {
      runtimeError = std::string("the folder ") + runtimeFolder + " does not have mode 0700";
    } else if (folder) {
      const std::string path = runtimeFolder + name;
      if (ScopedFd fd = openLockFile(folder, path, user, runtimeError)) {
        return std::unique_ptr<InstanceLock>(new InstanceLock(std::move(fd), std::move(folder), path, runtimeFolder));
      }
    }
  } else if (runtimeFolder != nullptr) {
    runtimeError = std::string("XDG_RUNTIME_DIR (") + runtimeFolder + ") is not an absolute path";
  }
  // HOME/.cache/pellix: only the user may write to HOME/.cache, so nobody else can make this folder first.
  std::string fallbackError = "no home folder";
  if (!home.empty() && home[0] == '/') {
    const std::string cache = home + "/.cache";
    const ScopedFd homeFolder = openPrivateFolder(-1, home, home, user, false, true, fallbackError);
    const ScopedFd cacheFolder =
        homeFolder ? openPrivateFolder(homeFolder.get(), ".cache", cache, user, true, true, fallbackError) : ScopedFd();
    ScopedFd folder = cacheFolder ? openPrivateFolder(cacheFolder.get(), "pellix", cache + "/pellix", user, true, false,
                                                      fallbackError)
                                  : ScopedFd();
    if (folder) {
      const std::string path = cache + "/pellix" + name;
      if (ScopedFd fd = openLockFile(folder, path, user, fallbackError)) {
        return std::unique_ptr<InstanceLock>(
            new InstanceLock(std::move(fd), std::move(folder), path, cache + "/pellix"));
      }
    }
  }
  error = runtimeError + "; " + fallbackError;
  return nullptr;
}

std::optional<pid_t> InstanceLock::holder() const {
  struct stat own = {};
  if (fstat(fd_.get(), &own) != 0) return std::nullopt;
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
  if (held_) return true;
  if (waiter_) {
    const std::lock_guard<std::mutex> guard(waiter_->mutex);
    if (waiter_->acquired) return held_ = true;
  }
  while (true) {
    if (flock(fd_.get(), LOCK_EX | LOCK_NB) == 0) return held_ = true;
    if (errno != EINTR) return false;
  }
}

void InstanceLock::release() {
  if (!held()) return;
  flock(fd_.get(), LOCK_UN);
  held_ = false;
  // A lock that the waiting thread took is given back with it; that thread has ended.
  waiter_.reset();
}

bool InstanceLock::waitToAcquire(std::chrono::steady_clock::time_point deadline) {
  if (tryAcquire()) return true;
  if (!waiter_) {
    auto waiter = std::make_shared<Waiter>();
    waiter->fd.reset(fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
    if (waiter->fd) {
      // Blocks in the kernel until the holder ends, then wakes the caller. Detached: a process that ends
      // while the holder still runs simply ends this thread too.
      std::thread([waiter] {
        while (flock(waiter->fd.get(), LOCK_EX) != 0 && errno == EINTR) {
        }
        const std::lock_guard<std::mutex> guard(waiter->mutex);
        waiter->acquired = true;
        waiter->changed.notify_all();
      }).detach();
    }
    waiter_ = std::move(waiter);
  }
  std::unique_lock<std::mutex> guard(waiter_->mutex);
  if (!waiter_->changed.wait_until(guard, deadline, [this] { return waiter_->acquired; })) return false;
  return held_ = true;
}

namespace {

// A process held open by a pidfd, which becomes readable once the process has ended.
class PidfdProcess final : public host::InstanceProcess {
 public:
  PidfdProcess(pid_t pid, ScopedFd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}

  // A pidfd of `pid`; null when it cannot be had (the process has ended already, or the system has none).
  static std::unique_ptr<PidfdProcess> open(pid_t pid) {
    ScopedFd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
    if (!pidfd) return nullptr;
    return std::make_unique<PidfdProcess>(pid, std::move(pidfd));
  }

  long id() const override { return pid_; }
  bool waitForEnd(host::LaunchTime deadline) override {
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
class FlockLaunchLock final : public host::LaunchLock {
 public:
  explicit FlockLaunchLock(InstanceLock& lock) : lock_(lock) {}
  bool tryAcquire() override {
    const bool acquired = lock_.tryAcquire();
    stepStamp("lock-tried");
    return acquired;
  }
  bool waitToAcquire(host::LaunchTime deadline) override { return lock_.waitToAcquire(deadline); }
  void release() override { lock_.release(); }
  std::unique_ptr<host::InstanceProcess> holder() override {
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

}  // namespace

std::unique_ptr<host::InstanceProcess> openInstanceProcess(pid_t pid) { return PidfdProcess::open(pid); }

std::unique_ptr<host::LaunchLock> makeLaunchLock(InstanceLock& lock) { return std::make_unique<FlockLaunchLock>(lock); }

}  // namespace pellix::host::linux_host
