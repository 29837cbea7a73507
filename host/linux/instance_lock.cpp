#include "host/linux/instance_lock.h"

#include <fcntl.h>
#include <grp.h>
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
#include <climits>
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

// The path of the folder open as `fd`, every link and "." or ".." resolved; `spelled` if the system cannot
// name it.
std::string resolvedPath(int fd, const std::string& spelled) {
  char target[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t length = readlink(link.c_str(), target, sizeof(target) - 1);
  if (length <= 0 || target[0] != '/') return spelled;
  return std::string(target, static_cast<std::size_t>(length));
}

// A folder that nobody but the user can write to: the user's own, not writable by others, and writable by
// its group only when that group holds nobody but the user.
bool onlyUserWrites(const struct stat& status, const LockFolderSearch& search) {
  if (!S_ISDIR(status.st_mode) || status.st_uid != search.user || (status.st_mode & S_IWOTH) != 0) return false;
  return (status.st_mode & S_IWGRP) == 0 || search.groupIsPrivate(status.st_gid);
}

// The runtime folder at `path` (links followed: any spelling of it will do), when it is the user's own with
// mode 0700, as the login manager makes it.
ScopedFd openRuntimeFolder(const std::string& path, const LockFolderSearch& search, std::string& error) {
  ScopedFd folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) {
    error = systemError("cannot use the folder " + path, errno);
    return {};
  }
  struct stat status = {};
  if (fstat(folder.get(), &status) != 0 || status.st_uid != search.user) {
    error = "the folder " + path + " is not a private folder of this user";
    return {};
  }
  if ((status.st_mode & 0777) != 0700) {
    error = "the folder " + path + " does not have mode 0700";
    return {};
  }
  return folder;
}

// Opens the folder `name` in `parent`, a folder that only the user can write to, making it with mode 0700
// first when `make` is set and it does not exist. A link in its place is followed only when `links` is set
// and the link is the user's own or root's: nobody else can have put it there, nor change it, since nobody
// else writes to `parent`. The folder it reaches must be one that only the user can write to.
ScopedFd openUserFolder(int parent, const std::string& name, const std::string& path, const LockFolderSearch& search,
                        bool make, bool links, std::string& error) {
  if (make && mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) {
    error = systemError("cannot make the folder " + path, errno);
    return {};
  }
  struct stat entry = {};
  if (fstatat(parent, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
    error = systemError("cannot use the folder " + path, errno);
    return {};
  }
  const bool link = S_ISLNK(entry.st_mode);
  if (link && (!links || (entry.st_uid != search.user && entry.st_uid != 0))) {
    error = "the folder " + path + " is a link" + (links ? " of another user" : "");
    return {};
  }
  ScopedFd folder(openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (link ? 0 : O_NOFOLLOW)));
  struct stat status = {};
  if (!folder || fstat(folder.get(), &status) != 0) {
    error = systemError("cannot use the folder " + path, errno);
    return {};
  }
  if (!onlyUserWrites(status, search)) {
    error = "the folder " + path + " is not a folder that only this user can write to";
    return {};
  }
  return folder;
}

// Makes the folder open as `folder`, which only the user can write to, private to the user: its contents
// can only be the user's, so nothing changes for anybody but other users, who can no longer look in.
bool makePrivate(const ScopedFd& folder, const std::string& path, std::string& error) {
  struct stat status = {};
  if (fstat(folder.get(), &status) == 0 && (status.st_mode & 077) == 0) return true;
  if (fchmod(folder.get(), 0700) == 0) return true;
  error = systemError("cannot make the folder " + path + " private", errno);
  return false;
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

// HOME/.cache/pellix. Sets `noHome` when the home folder does not exist.
ScopedFd openCacheFolder(const LockFolderSearch& search, bool& noHome, std::string& error) {
  const std::string& home = search.home;
  noHome = home.empty() || home[0] != '/';
  if (noHome) {
    error = "this user has no home folder";
    return {};
  }
  // The home folder as the user database spells it, links and all.
  const ScopedFd homeFolder(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat status = {};
  if (!homeFolder) {
    noHome = errno == ENOENT;
    error = systemError("cannot use the home folder " + home, errno);
    return {};
  }
  if (fstat(homeFolder.get(), &status) != 0 || !onlyUserWrites(status, search)) {
    error = "the folder " + home + " is not a folder that only this user can write to";
    return {};
  }
  const std::string cache = home + "/.cache";
  const ScopedFd cacheFolder = openUserFolder(homeFolder.get(), ".cache", cache, search, true, true, error);
  if (!cacheFolder) return {};
  const std::string path = cache + "/pellix";
  ScopedFd folder = openUserFolder(cacheFolder.get(), "pellix", path, search, true, true, error);
  if (!folder || !makePrivate(folder, path, error)) return {};
  return folder;
}

// /tmp/pellix-UID, for a user without a home folder. /tmp must be root's and sticky (or writable by nobody
// else), so that no other user can remove or replace the folder once it is there; one who made it first
// makes this launch run alone, never use another user's folder.
ScopedFd openTemporaryFolder(const LockFolderSearch& search, std::string& error) {
  const std::string& root = search.temporaryRoot;
  const ScopedFd rootFolder(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat status = {};
  if (!rootFolder || fstat(rootFolder.get(), &status) != 0) {
    error = systemError("cannot use the folder " + root, errno);
    return {};
  }
  if ((status.st_uid != 0 && status.st_uid != search.user) ||
      ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (status.st_mode & S_ISVTX) == 0)) {
    error = "the folder " + root + " lets other users replace what is in it";
    return {};
  }
  const std::string path = root + "/pellix-" + std::to_string(search.user);
  ScopedFd folder =
      openUserFolder(rootFolder.get(), "pellix-" + std::to_string(search.user), path, search, true, false, error);
  if (!folder || !makePrivate(folder, path, error)) return {};
  return folder;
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

LockFolderSearch LockFolderSearch::ofThisLaunch() {
  LockFolderSearch search;
  search.runtimeVariable = std::getenv("XDG_RUNTIME_DIR");
  search.user = getuid();
  search.findHome = [user = search.user] { return homeOf(user); };
  return search;
}

bool privateGroupOf(uid_t user, gid_t group) {
  std::vector<char> buffer(16384);
  passwd entry = {};
  passwd* found = nullptr;
  if (getpwuid_r(user, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_gid != group) {
    return false;
  }
  const std::string name = found->pw_name;
  std::vector<char> groupBuffer(16384);
  struct group groupEntry = {};
  struct group* groupFound = nullptr;
  if (getgrgid_r(group, &groupEntry, groupBuffer.data(), groupBuffer.size(), &groupFound) != 0 ||
      groupFound == nullptr) {
    return false;
  }
  for (char** member = groupFound->gr_mem; member != nullptr && *member != nullptr; ++member) {
    if (name != *member) return false;
  }
  // Nobody else has it as primary group. Only a launch whose home or cache folder is writable by its group
  // reads the whole user database.
  bool alone = true;
  setpwent();
  passwd* other = nullptr;
  while (alone && getpwent_r(&entry, buffer.data(), buffer.size(), &other) == 0 && other != nullptr) {
    if (other->pw_gid == group && other->pw_uid != user) alone = false;
  }
  endpwent();
  return alone;
}

std::unique_ptr<InstanceLock> InstanceLock::open(std::string& error) {
  return open(LockFolderSearch::ofThisLaunch(), error);
}

std::unique_ptr<InstanceLock> InstanceLock::open(const LockFolderSearch& given, std::string& error) {
  LockFolderSearch search = given;
  if (!search.groupIsPrivate) {
    search.groupIsPrivate = [user = search.user](gid_t group) { return privateGroupOf(user, group); };
  }
  const std::string name = std::string("/") + kApplicationId + ".lock";
  std::vector<std::string> reasons;
  const auto lockIn = [&](ScopedFd folder, const std::string& spelled) -> std::unique_ptr<InstanceLock> {
    const std::string folderPath = resolvedPath(folder.get(), spelled);
    std::string reason;
    ScopedFd fd = openLockFile(folder, folderPath + name, search.user, reason);
    if (!fd) {
      reasons.push_back(reason);
      return nullptr;
    }
    return std::unique_ptr<InstanceLock>(
        new InstanceLock(std::move(fd), std::move(folder), folderPath + name, folderPath));
  };

  // The runtime folder that this launch names, then the login's own: a launch without the variable, or with
  // one that is unusable, still meets the login's instance.
  const std::string userRuntime = search.userRuntimeRoot + "/" + std::to_string(search.user);
  std::vector<std::string> runtimeFolders;
  if (search.runtimeVariable == nullptr) {
    reasons.emplace_back("XDG_RUNTIME_DIR is not set");
  } else if (search.runtimeVariable[0] != '/') {
    reasons.push_back(std::string("XDG_RUNTIME_DIR (") + search.runtimeVariable + ") is not an absolute path");
  } else {
    runtimeFolders.emplace_back(search.runtimeVariable);
  }
  runtimeFolders.push_back(userRuntime);
  for (const std::string& path : runtimeFolders) {
    std::string reason;
    if (ScopedFd folder = openRuntimeFolder(path, search, reason)) {
      if (auto lock = lockIn(std::move(folder), path)) return lock;
    } else {
      reasons.push_back(reason);
    }
  }

  if (search.findHome) search.home = search.findHome();
  std::string reason;
  bool noHome = false;
  if (ScopedFd folder = openCacheFolder(search, noHome, reason)) {
    if (auto lock = lockIn(std::move(folder), search.home + "/.cache/pellix")) return lock;
  } else {
    reasons.push_back(reason);
    if (noHome) {
      std::string temporaryReason;
      if (ScopedFd temporary = openTemporaryFolder(search, temporaryReason)) {
        if (auto lock = lockIn(std::move(temporary), search.temporaryRoot + "/pellix-" + std::to_string(search.user))) {
          return lock;
        }
      } else {
        reasons.push_back(temporaryReason);
      }
    }
  }
  error.clear();
  for (const std::string& each : reasons) error += (error.empty() ? "" : "; ") + each;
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
class LinuxInstanceProcess final : public host::InstanceProcess {
 public:
  LinuxInstanceProcess(pid_t pid, ScopedFd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}

  // A pidfd of `pid`; null when it cannot be had (the process has ended already, or the system has none).
  static std::unique_ptr<LinuxInstanceProcess> open(pid_t pid) {
    ScopedFd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
    if (!pidfd) return nullptr;
    return std::make_unique<LinuxInstanceProcess>(pid, std::move(pidfd));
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
    std::unique_ptr<LinuxInstanceProcess> process = LinuxInstanceProcess::open(*pid);
    // Looked up again once it is open, so that it holds that process and not one that took its number since.
    if (process && lock_.holder() != pid) return nullptr;
    return process;
  }

 private:
  InstanceLock& lock_;
};

}  // namespace

std::unique_ptr<host::InstanceProcess> openInstanceProcess(pid_t pid) { return LinuxInstanceProcess::open(pid); }

std::unique_ptr<host::InstanceProcess> openInstanceProcess(pid_t pid, ScopedFd pidfd) {
  return std::make_unique<LinuxInstanceProcess>(pid, std::move(pidfd));
}

std::unique_ptr<host::LaunchLock> makeLaunchLock(InstanceLock& lock) { return std::make_unique<FlockLaunchLock>(lock); }

}  // namespace pellix::host::linux_host
