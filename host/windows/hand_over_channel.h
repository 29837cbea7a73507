#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/main_queue.h"
#include "host/shared/hand_over_message.h"
#include "host/shared/instance_launch.h"
#include "host/windows/instance_lock.h"
#include "host/windows/windows_handle.h"

namespace pellix::host::windows_host {

// The hand-over channel: a later launch that finds the instance lock (host/windows/instance_lock.h) held
// hands its work over a named pipe ("\\.\pipe\Pellix-<user SID>-<session>") whose only access is the
// current user's.

// What a later launch hands to the running instance, in the encoding every host shares
// (host/shared/hand_over_message.h); Windows sends no activation token.
using HandOver = host::HandOverMessage;
using host::decodeHandOver;
using host::encodeHandOver;
using host::handOverOf;
using host::workOf;

enum class HandOverResult {
  kTaken,          // the running instance took the work
  kShuttingDown,   // the running instance is quitting and refused it
  kFailedToStart,  // the running instance could not start its server and is showing the alert about it
  kUnreachable,    // no instance answered
};

// The running instance's end of the pipe: a thread of its own accepts one launch at a time, reads its
// hand-over and posts it to the main queue, where `accept` decides (the shared rule's answer), then answers
// the launch. While `failedToStart` (called on that thread) is true, the main thread is held by the
// startup alert: the launch gets that answer at once instead. Destroying it stops the thread.
class InstanceServer {
 public:
  using Accept = std::function<host::HandOverAnswer(const HandOver&)>;
  using FailedToStart = std::function<bool()>;
  // False from started() when the pipe could not be created (another process holds the name).
  InstanceServer(const InstanceNames& names, MainQueue& queue, Accept accept, FailedToStart failedToStart = {});
  ~InstanceServer();
  InstanceServer(const InstanceServer&) = delete;
  InstanceServer& operator=(const InstanceServer&) = delete;

  bool started() const { return started_; }

 private:
  void serve();

  std::wstring pipeName_;
  MainQueue& queue_;
  Accept accept_;
  FailedToStart failedToStart_;
  UniqueHandle pipe_;
  bool started_ = false;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// The pipe as the shared launch protocol's hand-over channel. A connection names the process that serves
// the pipe (GetNamedPipeServerProcessId), so --quit waits for that process to end.
class PipeChannel final : public host::HandOverChannel {
 public:
  explicit PipeChannel(InstanceNames names) : names_(std::move(names)) {}
  std::unique_ptr<host::HandOverPeer> connect() override;

 private:
  InstanceNames names_;
};

// A later launch: hands `work` to the running instance, waiting up to `waitMilliseconds` for its pipe. A
// pipe whose server is not a process of this user in this session is not the instance: unreachable.
HandOverResult handOverToRunningInstance(const InstanceNames& names, const HandOver& work,
                                         unsigned long waitMilliseconds = 5000);

}  // namespace pellix::host::windows_host
