#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "host/linux/scoped_fd.h"
#include "host/shared/instance_launch.h"

namespace pellix::host::linux_host {

// The lock that decides, in microseconds and before anything else, which launch is the one Pellix of the
// session: the process that holds it runs the server; every other launch hands its work to that process
// over the hand-over socket beside the lock file (host/linux/hand_over_socket.h), or waits for it to end. The kernel
// gives the lock back when its holder ends, also on a crash, so a dead instance never blocks the next launch.
//
// It is a flock on a file in $XDG_RUNTIME_DIR when that is the user's own folder with mode 0700, else in
// HOME/.cache/pellix (HOME from the user database, the same for every launch of the user), which this makes
// with mode 0700 and uses only when it and HOME/.cache are folders of this user that nobody else can write
// to; a lock file that is not the user's own is not used. No other user can make either folder, or the lock
// file, first. The lock keeps that folder open too (for the socket beside the file). Both descriptors are
// close-on-exec: the server and the browser never hold them. Main thread only, except for the waiting
// thread that `waitToAcquire` starts.
class InstanceLock {
 public:
  // Opens (creating) the lock file. Null with `error` set when no private folder for it can be had.
  static std::unique_ptr<InstanceLock> open(std::string& error);
  // The same for `user`, with its runtime folder (null: unset) and its home folder given.
  static std::unique_ptr<InstanceLock> open(const char* runtimeFolder, const std::string& home, uid_t user,
                                            std::string& error);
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

// `lock` as the launch protocol's lock (host/shared/instance_launch.h): its holder is named by the kernel's list
// of locks and held open by a pidfd. `lock` must outlive it.
std::unique_ptr<host::LaunchLock> makeLaunchLock(InstanceLock& lock);

}  // namespace pellix::host::linux_host
