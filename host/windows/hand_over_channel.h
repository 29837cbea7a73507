#pragma once

#include <memory>
#include <string>
#include <thread>

#include "host/main_queue.h"
#include "host/shared/hand_over_message.h"
#include "host/shared/instance_launch.h"
#include "host/windows/instance_lock.h"
#include "host/windows/windows_handle.h"

namespace pellix::host::windows_host {

// The hand-over channel: a later launch that finds the instance lock (host/windows/instance_lock.h) held
// hands its work over a named pipe ("\\.\pipe\Pellix-<user SID>-<session>") whose only access is the
// current user's, in the encoding every host shares (host/shared/hand_over_message.h); Windows sends no
// activation token.

// How long the instance waits for a connected launch to finish sending its request.
inline constexpr std::chrono::seconds kHandOverRequestWait{5};

// The running instance's end of the pipe: a thread of its own accepts one launch at a time, reads its request
// with the shared message reader (at most kMaxHandOverMessage bytes, within kHandOverRequestWait; a launch
// that sends less in that time is closed unanswered), and answers it with `serve`, called on that thread (the
// launch sequence takes the work to the main thread, onMainThread). A request that cannot be decoded, or is
// too large, is answered "FAILED" with the reason. Destroying it stops the thread.
class InstanceServer {
 public:
  // False from started() when the pipe could not be created (another process holds the name).
  InstanceServer(const InstanceNames& names, host::HandOverServe serve);
  ~InstanceServer();
  InstanceServer(const InstanceServer&) = delete;
  InstanceServer& operator=(const InstanceServer&) = delete;

  bool started() const { return started_; }

 private:
  void serveLaunches();
  void answerOne();

  host::HandOverServe serve_;
  UniqueHandle pipe_;
  UniqueHandle stop_;  // set by the destructor: the thread leaves whatever it waits for
  bool started_ = false;
  std::thread thread_;
};

// `serve` run on the main thread, for a request received on another: the receiving thread waits for the answer
// at most 10 s. Work that the main thread has not begun by then is never done (the launch is told nothing
// and goes on waiting or gives up); work begun is waited for.
host::HandOverServe onMainThread(MainQueue& queue, host::HandOverServe serve);

// The pipe as the shared launch protocol's hand-over channel. A connection names the process that serves the
// pipe (GetNamedPipeServerProcessId), so --quit waits for that process to end. A pipe whose server is not a
// process of this user in this session is not the instance: no connection.
class PipeChannel final : public host::HandOverChannel {
 public:
  explicit PipeChannel(InstanceNames names) : names_(std::move(names)) {}
  std::unique_ptr<host::HandOverPeer> connect() override;

 private:
  InstanceNames names_;
};

}  // namespace pellix::host::windows_host
