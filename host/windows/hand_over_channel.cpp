#include "host/windows/hand_over_channel.h"

// clang-format off
#include <windows.h>
#include <sddl.h>
// clang-format on

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>

#include "host/windows/windows_text.h"

namespace pellix::host::windows_host {

namespace {

constexpr DWORD kMessageSize = 64 * 1024;
// How long a launch waits for the running instance's main thread to take its work.
constexpr auto kAnswerWait = std::chrono::seconds(10);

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

// Only the current user may open the pipe (and nobody from another machine: PIPE_REJECT_REMOTE_CLIENTS).
struct UserOnlySecurity {
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  UserOnlySecurity() {
    const std::wstring sddl = L"D:P(A;;GA;;;" + currentUserSid() + L")";
    if (ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
      attributes.lpSecurityDescriptor = descriptor;
    }
  }
  ~UserOnlySecurity() {
    if (descriptor != nullptr) LocalFree(descriptor);
  }
  UserOnlySecurity(const UserOnlySecurity&) = delete;
  UserOnlySecurity& operator=(const UserOnlySecurity&) = delete;
};

HANDLE createPipeInstance(const std::wstring& name, bool first) {
  UserOnlySecurity security;
  return CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
                          PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                          kMessageSize, kMessageSize, 0, &security.attributes);
}

}  // namespace

namespace {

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

// One connection to the pipe; the instance reads one hand-over from it and answers.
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

  host::HandOverReply send(const host::HandOverWork& work) override {
    const std::string message = encodeHandOver(handOverOf(work));
    DWORD written = 0;
    if (!WriteFile(pipe_.get(), message.data(), static_cast<DWORD>(message.size()), &written, nullptr)) {
      return {host::HandOverAnswer::kUnreachable, {}};
    }
    std::string answer(64, '\0');
    DWORD read = 0;
    if (!ReadFile(pipe_.get(), answer.data(), static_cast<DWORD>(answer.size()), &read, nullptr)) {
      return {host::HandOverAnswer::kUnreachable, {}};
    }
    answer.resize(read);
    host::HandOverReply reply = host::decodeHandOverAnswer(answer);
    // The one failure this instance answers with: its startup alert holds it.
    if (reply.answer == host::HandOverAnswer::kFailed && reply.detail.empty()) {
      reply.detail = "it could not start its server; its message says why";
    }
    return reply;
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
                                  SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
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

InstanceServer::InstanceServer(const InstanceNames& names, MainQueue& queue, Accept accept, FailedToStart failedToStart)
    : pipeName_(names.pipe),
      queue_(queue),
      accept_(std::move(accept)),
      failedToStart_(std::move(failedToStart)),
      pipe_(createPipeInstance(pipeName_, true)),
      started_(pipe_.valid()) {
  if (started_) thread_ = std::thread(&InstanceServer::serve, this);
}

InstanceServer::~InstanceServer() {
  if (!thread_.joinable()) return;
  stopping_ = true;
  // The thread waits in ConnectNamedPipe: a connection of our own wakes it. While it still answers a launch,
  // the one instance of the pipe is busy, and the connection waits for it.
  UniqueHandle wake;
  for (int attempt = 0; attempt < 100 && !wake; ++attempt) {
    wake.reset(CreateFileW(pipeName_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    if (!wake && GetLastError() == ERROR_PIPE_BUSY) WaitNamedPipeW(pipeName_.c_str(), 100);
  }
  thread_.join();
}

void InstanceServer::serve() {
  for (;;) {
    const BOOL connected = ConnectNamedPipe(pipe_.get(), nullptr) || GetLastError() == ERROR_PIPE_CONNECTED;
    if (stopping_) return;
    if (connected) {
      std::string message(kMessageSize, '\0');
      DWORD read = 0;
      std::optional<HandOver> work;
      if (ReadFile(pipe_.get(), message.data(), kMessageSize, &read, nullptr)) {
        message.resize(read);
        work = decodeHandOver(message);
      }
      host::HandOverAnswer answered = host::HandOverAnswer::kRefused;
      const bool failed = work && failedToStart_ && failedToStart_();
      if (work && !failed) {
        auto answer = std::make_shared<std::promise<host::HandOverAnswer>>();
        std::future<host::HandOverAnswer> taking = answer->get_future();
        queue_.async([accept = accept_, work = *work, answer] { answer->set_value(accept(work)); });
        if (taking.wait_for(kAnswerWait) == std::future_status::ready) answered = taking.get();
      }
      // Anything but taken or too many links (also a message this program does not send) is refused.
      if (answered != host::HandOverAnswer::kTaken && answered != host::HandOverAnswer::kTooManyLinks) {
        answered = host::HandOverAnswer::kRefused;
      }
      const std::string reply = host::encodeHandOverAnswer({failed ? host::HandOverAnswer::kFailed : answered, {}});
      DWORD written = 0;
      WriteFile(pipe_.get(), reply.data(), static_cast<DWORD>(reply.size()), &written, nullptr);
      FlushFileBuffers(pipe_.get());
    }
    DisconnectNamedPipe(pipe_.get());
  }
}

HandOverResult handOverToRunningInstance(const InstanceNames& names, const HandOver& work,
                                         unsigned long waitMilliseconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMilliseconds);
  UniqueHandle pipe;
  for (;;) {
    pipe.reset(CreateFileW(names.pipe.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
    if (pipe) {
      if (!servedByThisUserAndSession(pipe.get())) return HandOverResult::kUnreachable;
      break;
    }
    const DWORD error = GetLastError();
    if (std::chrono::steady_clock::now() >= deadline) return HandOverResult::kUnreachable;
    // Busy: another launch is being answered. Missing: the instance is still starting.
    if (error == ERROR_PIPE_BUSY) {
      WaitNamedPipeW(names.pipe.c_str(), 100);
    } else {
      Sleep(50);
    }
  }
  DWORD mode = PIPE_READMODE_MESSAGE;
  SetNamedPipeHandleState(pipe.get(), &mode, nullptr, nullptr);
  const std::string message = encodeHandOver(work);
  DWORD written = 0;
  if (!WriteFile(pipe.get(), message.data(), static_cast<DWORD>(message.size()), &written, nullptr)) {
    return HandOverResult::kUnreachable;
  }
  std::string answer(64, '\0');
  DWORD read = 0;
  if (!ReadFile(pipe.get(), answer.data(), static_cast<DWORD>(answer.size()), &read, nullptr)) {
    return HandOverResult::kUnreachable;
  }
  answer.resize(read);
  switch (host::decodeHandOverAnswer(answer).answer) {
    case host::HandOverAnswer::kTaken:
      return HandOverResult::kTaken;
    case host::HandOverAnswer::kFailed:
      return HandOverResult::kFailedToStart;
    default:
      return HandOverResult::kShuttingDown;
  }
}

}  // namespace pellix::host::windows_host
