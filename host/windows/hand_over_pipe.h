#pragma once

#include <windows.h>

#include <chrono>
#include <string>
#include <thread>

#include "host/main_queue.h"
#include "host/shared/hand_over_message.h"
#include "host/shared/instance_launch.h"
#include "host/windows/instance_lock.h"
#include "host/windows/windows_handle.h"

namespace pellix::host::windows_host {

// The hand-over pipe: a later launch that finds the instance lock (host/windows/instance_lock.h) held hands
// its work over a named pipe ("\\.\pipe\Pellix-<user SID>-<session>") whose only access is the current user's,
// in the encoding every host shares (host/shared/hand_over_message.h); Windows sends no activation token. This
// is the instance's end and the pipe's overlapped I/O; a launch's end is host/windows/hand_over_channel.h.

// How long the instance waits for a connected launch to finish sending its request.
inline constexpr std::chrono::seconds kHandOverRequestWait{5};

// One overlapped operation on a pipe, waited for until `deadline` or until `stop` (when given) is set. On
// either, the operation is cancelled and false is returned with ERROR_TIMEOUT or ERROR_OPERATION_ABORTED.
class PipeIo {
 public:
  PipeIo() : event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

  template <typename Start>
  bool run(HANDLE pipe, Start start, host::LaunchTime deadline, DWORD& transferred, HANDLE stop = nullptr) {
    OVERLAPPED overlapped{};
    overlapped.hEvent = event_.get();
    ResetEvent(event_.get());
    transferred = 0;
    if (!start(&overlapped)) {
      const DWORD error = GetLastError();
      // A part of a longer message completes at once, as a failure that still moved bytes.
      if (error != ERROR_IO_PENDING && error != ERROR_MORE_DATA) return false;
      if (error == ERROR_IO_PENDING) {
        const HANDLE events[2] = {event_.get(), stop};
        const DWORD wait = deadline == host::LaunchTime::max() ? INFINITE : millisecondsUntil(deadline);
        const DWORD waited = WaitForMultipleObjects(stop != nullptr ? 2 : 1, events, FALSE, wait);
        if (waited != WAIT_OBJECT_0) {
          CancelIoEx(pipe, &overlapped);
          GetOverlappedResult(pipe, &overlapped, &transferred, TRUE);
          SetLastError(waited == WAIT_TIMEOUT ? ERROR_TIMEOUT : ERROR_OPERATION_ABORTED);
          return false;
        }
      }
    }
    // False with ERROR_MORE_DATA for a part of a longer message, `transferred` set either way.
    return GetOverlappedResult(pipe, &overlapped, &transferred, FALSE) != 0;
  }

 private:
  UniqueHandle event_;
};

// Writes all of `bytes` as one message, until `deadline` or `stop`.
bool writePipe(PipeIo& io, HANDLE pipe, const std::string& bytes, host::LaunchTime deadline, HANDLE stop = nullptr);

// The running instance's end of the pipe: a thread of its own accepts one launch at a time, reads its request
// with the shared message reader (at most kMaxHandOverMessage bytes, within kHandOverRequestWait; a launch
// that sends less in that time is closed unanswered), and answers it with `serve`, called on that thread (the
// launch sequence takes the work to the main thread, onMainThread). A request that cannot be decoded, or is
// too large, is answered "FAILED" with the reason. Destroying it stops the thread.
class HandOverPipeServer {
 public:
  // False from started() when the pipe could not be created (another process holds the name).
  HandOverPipeServer(const InstanceNames& names, host::HandOverServe serve);
  ~HandOverPipeServer();
  HandOverPipeServer(const HandOverPipeServer&) = delete;
  HandOverPipeServer& operator=(const HandOverPipeServer&) = delete;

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

}  // namespace pellix::host::windows_host
