#pragma once

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>

#include "host/shared/instance_launch.h"
#include "host/windows/windows_handle.h"

namespace pellix::host::windows_host {

// One Pellix per user session. The instance holds a named mutex in the session's namespace
// ("Local\Pellix-<user SID>") for its whole run; a later launch finds the mutex held and hands its work over
// the pipe (host/windows/hand_over_pipe.h). The mutex of an instance that died is abandoned, and the next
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

// The mutex, as the launch protocol's lock (host/shared/instance_launch.h). It is taken and given back by the
// calling thread: a mutex is owned by a thread. A mutex cannot name the process that holds it: holder() is
// null, and the protocol learns the instance's process from the pipe instead. The mutex of an instance that
// died is abandoned, and taking it succeeds.
class InstanceLock final : public host::LaunchLock {
 public:
  // Opens (creating) the mutex, without taking it.
  static InstanceLock open(const InstanceNames& names);
  // Gives the lock back when this holds it.
  ~InstanceLock() override;
  InstanceLock(InstanceLock&&) = default;
  InstanceLock& operator=(InstanceLock&&) = delete;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  bool tryAcquire() override;
  bool waitToAcquire(host::LaunchTime deadline) override;
  void release() override;
  std::unique_ptr<host::InstanceProcess> holder() override { return nullptr; }
  bool held() const { return held_; }

 private:
  explicit InstanceLock(UniqueHandle mutex) : mutex_(std::move(mutex)) {}
  bool acquireWithin(unsigned long waitMilliseconds);

  UniqueHandle mutex_;
  bool held_ = false;
};

}  // namespace pellix::host::windows_host
