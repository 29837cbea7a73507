/*
 * Tells which user and session a process belongs to, builds the mutex and pipe names from that,
 * and wraps the named mutex as a lock. Both ways of acquiring go through acquireWithin(), and
 * held_ records whether a release is owed.
 */
#include "host/windows/instance_lock.h"

// clang-format off
#include <windows.h>
#include <sddl.h>
// clang-format on

#include <utility>
#include <vector>

namespace pellix::host::windows_host {

// A failure at any step gives an empty identity, never a partly filled one.
ProcessIdentity identityOf(HANDLE process) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &token)) return {};
  const UniqueHandle tokenOwner(token);
  DWORD size = 0;
  // Called without a buffer just to learn the size. The SID read next points into `buffer`, which
  // must live until it is converted to text.
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  if (!GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) return {};
  DWORD session = 0;
  if (!GetTokenInformation(token, TokenSessionId, &session, sizeof(session), &size)) return {};
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) return {};
  ProcessIdentity identity{text, session};
  LocalFree(text);
  return identity;
}

std::wstring currentUserSid() {
  std::wstring sid = identityOf(GetCurrentProcess()).sid;
  return sid.empty() ? L"unknown" : sid;
}

InstanceNames InstanceNames::forCurrentUser(const std::wstring& suffix) {
  const std::wstring sid = currentUserSid();
  DWORD session = 0;
  ProcessIdToSessionId(GetCurrentProcessId(), &session);
  // "Local\" already separates sessions, but pipe names are shared by the whole machine, so the
  // pipe carries the session number: session 2 with suffix "-t" ends in "-2-t".
  return InstanceNames{L"Local\\Pellix-" + sid + suffix,
                       L"\\\\.\\pipe\\Pellix-" + sid + L"-" + std::to_wstring(session) + suffix};
}

InstanceLock InstanceLock::open(const InstanceNames& names) {
  return InstanceLock(UniqueHandle(CreateMutexW(nullptr, FALSE, names.mutex.c_str())));
}

bool InstanceLock::acquireWithin(unsigned long waitMilliseconds) {
  // A thread that waits again for a mutex it owns succeeds and then owes a second release, so a
  // held lock is not waited for again.
  if (held_ || !mutex_) return held_;
  const DWORD result = WaitForSingleObject(mutex_.get(), waitMilliseconds);
  // An abandoned mutex: the instance that held it died; it is ours now.
  held_ = result == WAIT_OBJECT_0 || result == WAIT_ABANDONED;
  return held_;
}

bool InstanceLock::tryAcquire() { return acquireWithin(0); }

bool InstanceLock::waitToAcquire(host::LaunchTime deadline) { return acquireWithin(millisecondsUntil(deadline)); }

InstanceLock::~InstanceLock() { release(); }

void InstanceLock::release() {
  // Guarded by held_, so the destructor does nothing after an explicit release.
  if (held_) ReleaseMutex(mutex_.get());
  held_ = false;
}

}  // namespace pellix::host::windows_host
