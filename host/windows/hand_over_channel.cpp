#include "host/windows/hand_over_channel.h"

#include <windows.h>

#include <chrono>
#include <memory>
#include <string>

#include "host/shared/hand_over_message.h"
#include "host/windows/hand_over_pipe.h"
#include "host/windows/windows_handle.h"

namespace pellix::host::windows_host {

namespace {

// The longest answer read: a word and a reason.
constexpr DWORD kMaxAnswer = 4096;

// The pipe's name can be guessed, and another program may have created it first. Work goes only to a
// server process that runs as this user in this session; anything else is not the instance.
bool servedByThisUserAndSession(HANDLE pipe) {
  ULONG serverId = 0;
  if (!GetNamedPipeServerProcessId(pipe, &serverId)) return false;
  const UniqueHandle server(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, serverId));
  if (!server) return false;
  const ProcessIdentity theirs = identityOf(server.get());
  const ProcessIdentity ours = identityOf(GetCurrentProcess());
  return !ours.sid.empty() && theirs.sid == ours.sid && theirs.session == ours.session;
}

// A process held open for waiting (SYNCHRONIZE), so its number stays its own while this lives.
class WindowsInstanceProcess final : public host::InstanceProcess {
 public:
  WindowsInstanceProcess(unsigned long id, UniqueHandle process) : id_(id), process_(std::move(process)) {}
  long id() const override { return static_cast<long>(id_); }
  bool waitForEnd(host::LaunchTime deadline) override {
    return WaitForSingleObject(process_.get(), millisecondsUntil(deadline)) == WAIT_OBJECT_0;
  }

 private:
  unsigned long id_;
  UniqueHandle process_;
};

// One connection to the pipe; the instance reads one request from it and answers.
class PipePeer final : public host::HandOverPeer {
 public:
  explicit PipePeer(UniqueHandle pipe) : pipe_(std::move(pipe)) {}

  std::unique_ptr<host::InstanceProcess> process() override {
    ULONG id = 0;
    if (!GetNamedPipeServerProcessId(pipe_.get(), &id)) return nullptr;
    UniqueHandle process(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id));
    if (!process) return nullptr;
    return std::make_unique<WindowsInstanceProcess>(id, std::move(process));
  }

  // Past the deadline the pipe is closed with this peer, so that the instance, which looks before it serves,
  // drops the request unserved.
  host::HandOverReply send(const host::HandOverWork& work, host::LaunchTime deadline) override {
    PipeIo io;
    if (!writePipe(io, pipe_.get(), host::encodeHandOver(host::handOverOf(work)), deadline)) {
      return {host::HandOverAnswer::kUnreachable, {}};
    }
    std::string answer(kMaxAnswer, '\0');
    DWORD read = 0;
    const auto start = [&](OVERLAPPED* overlapped) {
      return ReadFile(pipe_.get(), answer.data(), static_cast<DWORD>(answer.size()), nullptr, overlapped) != 0;
    };
    // Nothing read: the instance closed the connection unanswered (it is quitting, or gave the request up).
    if (!io.run(pipe_.get(), start, deadline, read) && GetLastError() != ERROR_MORE_DATA) {
      return {host::HandOverAnswer::kUnreachable, {}};
    }
    answer.resize(read);
    return host::decodeHandOverAnswer(answer);
  }

 private:
  UniqueHandle pipe_;
};

// How long a connection waits while the pipe is busy with another launch, which it answers at once.
constexpr auto kBusyWait = std::chrono::seconds(2);

}  // namespace

std::unique_ptr<host::HandOverPeer> PipeChannel::connect() {
  const auto busyUntil = std::chrono::steady_clock::now() + kBusyWait;
  while (true) {
    UniqueHandle pipe(CreateFileW(names_.pipe.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
    if (pipe) {
      // A pipe whose server is not a process of this user in this session is not the instance, whatever its
      // name: it gets no work, and the launch goes on as if nobody served the pipe.
      if (!servedByThisUserAndSession(pipe.get())) return nullptr;
      DWORD mode = PIPE_READMODE_MESSAGE;
      SetNamedPipeHandleState(pipe.get(), &mode, nullptr, nullptr);
      return std::make_unique<PipePeer>(std::move(pipe));
    }
    // Missing: no instance serves it (none runs, or it is starting). Busy: another launch is being answered.
    if (GetLastError() != ERROR_PIPE_BUSY || std::chrono::steady_clock::now() >= busyUntil) return nullptr;
    WaitNamedPipeW(names_.pipe.c_str(), 100);
  }
}

}  // namespace pellix::host::windows_host
