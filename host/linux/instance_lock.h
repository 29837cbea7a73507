#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "host/linux/scoped_fd.h"
#include "host/shared/instance_launch.h"

namespace pellix::host::linux_host {

// The lock that decides, in microseconds and before anything else, which launch is the one Pellix of the
// user: the process that holds it runs the server; every other launch hands its work to that process over
// the hand-over socket beside the lock file (host/linux/hand_over_socket.h), or waits for it to end. The
// kernel gives the lock back when its holder ends, also on a crash, so a dead instance never blocks the next
// launch.
//
// Every launch of the user looks for the lock's folder the same way, so that launches from a login, cron,
// ssh or `su -` meet (LockFolderSearch). A folder is known by what it is, not by how it was spelled: a link
// to it, a trailing slash or a ".." reach the same folder and so the same lock, and its path is kept
// resolved. No folder that another user controls is ever used: without a usable folder the launch runs
// alone and says why. The lock keeps its folder open too (for the socket beside the file). Both descriptors
// are close-on-exec: the server and the browser never hold them. Main thread only, except for the waiting
// thread that `waitToAcquire` starts.
//
// The folders, in order:
// 1. $XDG_RUNTIME_DIR, when it is set, absolute, and the user's own folder with mode 0700 (the login's);
// 2. the user's runtime folder that the login manager makes (/run/user/UID), under the same rule, so a
//    launch without the variable, or with one that is unusable, finds the login's instance;
// 3. HOME/.cache/pellix, HOME from the user database (the same for every launch of the user): HOME and
//    HOME/.cache must be folders of the user that nobody else can write to (a group that holds only the
//    user may), a link in place of .cache or pellix only the user's own (or root's) to such a folder;
//    pellix is made with mode 0700, or made private if only the user could write to it;
// 4. when the user has no home folder: /tmp/pellix-UID, made with mode 0700 in the sticky /tmp, used only
//    as the user's own private folder (not a link).
// A lock file that is not the user's own regular file is not used either.
struct LockFolderSearch {
  // $XDG_RUNTIME_DIR as this launch has it; null when unset.
  const char* runtimeVariable = nullptr;
  // Where the login manager makes each user's runtime folder (a folder named by the uid).
  std::string userRuntimeRoot = "/run/user";
  // The user's home folder from the user database; empty when it has none.
  std::string home;
  // When set, gives `home` at the moment the runtime folders have failed: the user database is read only
  // by a launch that needs the folder under the home folder, not before every server start.
  std::function<std::string()> findHome;
  // The shared temporary folder, used only when the user has no home folder.
  std::string temporaryRoot = "/tmp";
  uid_t user = 0;
  // Whether the group `gid` holds nobody but the user (a user-private group), so that its write permission
  // gives nobody else a way in. Unset: asks the user and group databases (privateGroupOf).
  std::function<bool(gid_t)> groupIsPrivate;

  // The search of this launch: its $XDG_RUNTIME_DIR, the real uid and that user's home folder (looked up
  // when needed).
  static LockFolderSearch ofThisLaunch();
};

// Whether `group` holds nobody but `user`: it is the user's primary group, it lists no other member, and
// no other user of the database has it as primary group.
bool privateGroupOf(uid_t user, gid_t group);

class InstanceLock {
 public:
  // Opens (creating) the lock file. Null with `error` set when no private folder for it can be had.
  static std::unique_ptr<InstanceLock> open(std::string& error);
  static std::unique_ptr<InstanceLock> open(const LockFolderSearch& given, std::string& error);
  const std::string& path() const { return path_; }
  // The private folder that holds the lock file, as a path and as an open descriptor.
  const std::string& folderPath() const { return folderPath_; }
  int folder() const { return folder_.get(); }
  ~InstanceLock();

  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // Takes the lock if no process holds it. True when this process holds it now.
  bool tryAcquire();
  // Gives the lock back.
  void release();
  bool held() const { return held_; }
  // The process that holds the lock now, as the kernel lists it (/proc/locks); none when it is free, held
  // by this process, or the list cannot be read. A holder gives the lock back when it closes its files, a
  // moment before it has ended: wait for the process too, where "ended" matters.
  std::optional<pid_t> holder() const;

  // Waits, until `deadline`, until this process holds the lock (its holder ended). True when it holds it
  // now. The lock is awaited by a thread blocked in flock, which keeps waiting after a time-out; a later
  // call picks up its result.
  bool waitToAcquire(std::chrono::steady_clock::time_point deadline);

 private:
  struct Waiter;

  InstanceLock(ScopedFd fd, ScopedFd folder, std::string path, std::string folderPath);

  ScopedFd fd_;
  ScopedFd folder_;
  std::string path_;
  std::string folderPath_;
  bool held_ = false;
  std::shared_ptr<Waiter> waiter_;
};

// The process `pid`, held open by a pidfd for waiting; null when it cannot be had (it has ended already, or
// the system has no pidfds).
std::unique_ptr<host::InstanceProcess> openInstanceProcess(pid_t pid);
// The process `pid` held by `pidfd`, a pidfd of it that the caller already has (one the socket gave).
std::unique_ptr<host::InstanceProcess> openInstanceProcess(pid_t pid, ScopedFd pidfd);

// `lock` as the launch protocol's lock (host/shared/instance_launch.h): its holder is named by the kernel's list
// of locks and held open by a pidfd. `lock` must outlive it.
std::unique_ptr<host::LaunchLock> makeLaunchLock(InstanceLock& lock);

}  // namespace pellix::host::linux_host
