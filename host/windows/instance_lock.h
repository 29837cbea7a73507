#pragma once

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "host/shared/instance_launch.h"
#include "host/windows/windows_handle.h"

namespace pellix::host::windows_host {

// One Pellix per user session. The instance holds a named mutex in the session's namespace
// ("Local\Pellix-<user SID>") for its whole run; a later launch finds the mutex held and hands its work over
// the pipe (host/windows/hand_over_channel.h). The mutex of an instance that died is abandoned, and the next
// launch takes it.

// Who a process runs as: its user's SID as text and its session, both from its token. An empty SID when the
// token cannot be read.
struct ProcessIdentity {
  std::wstring sid;
  DWORD session = 0;
};
ProcessIdentity identityOf(HANDLE process);
// The current user's SID as text ("unknown" when the token cannot be read).
std::wstring currentUserSid();

// The time left until `deadline`, in milliseconds for a Win32 wait (0 once it has passed).
inline unsigned long millisecondsUntil(host::LaunchTime deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return static_cast<unsigned long>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

// The names for this user and session; `suffix` keeps tests apart from a real instance.
struct InstanceNames {
  std::wstring mutex;
  std::wstring pipe;
  static InstanceNames forCurrentUser(const std::wstring& suffix = L"");
};

// The mutex, taken by the calling thread. Releasing happens when it is destroyed (or the process ends).
class InstanceLock {
 public:
  // Takes the lock if it is free (or abandoned) within `wait`; otherwise an unowned lock.
  static InstanceLock acquire(const InstanceNames& names, unsigned long waitMilliseconds = 0);
  ~InstanceLock();
  InstanceLock(InstanceLock&&) = default;
  InstanceLock& operator=(InstanceLock&&) = delete;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  bool owned() const { return owned_; }
  // Waits up to `waitMilliseconds` for the running instance to end, and takes the lock.
  bool waitToOwn(unsigned long waitMilliseconds);
  // Gives the lock back (it stays open).
  void release();

 private:
  InstanceLock(UniqueHandle mutex, bool owned) : mutex_(std::move(mutex)), owned_(owned) {}
  UniqueHandle mutex_;
  bool owned_ = false;
};

// The mutex as the shared launch protocol's lock (host/shared/instance_launch.h). A mutex cannot name the process
// that holds it: the protocol learns the instance's process from the pipe instead.
class MutexLaunchLock final : public host::LaunchLock {
 public:
  explicit MutexLaunchLock(InstanceLock& lock) : lock_(lock) {}
  bool tryAcquire() override { return lock_.waitToOwn(0); }
  bool waitToAcquire(host::LaunchTime deadline) override;
  void release() override { lock_.release(); }
  std::unique_ptr<host::InstanceProcess> holder() override { return nullptr; }

 private:
  InstanceLock& lock_;
};

}  // namespace pellix::host::windows_host
