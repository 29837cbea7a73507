#include "host/windows/hand_over_channel.h"

// clang-format off
#include <windows.h>
#include <sddl.h>
// clang-format on

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "host/windows/windows_text.h"

namespace pellix::host::windows_host {

namespace {

// The pipe's buffers; a longer message arrives in pieces.
constexpr DWORD kPipeBuffer = 64 * 1024;
// The longest answer read: a word and a reason.
constexpr DWORD kMaxAnswer = 4096;
// How long the thread that received a request waits for the main thread to take it.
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

HANDLE createPipeInstance(const std::wstring& name) {
  UserOnlySecurity security;
  return CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE | FILE_FLAG_OVERLAPPED,
                          PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                          kPipeBuffer, kPipeBuffer, 0, &security.attributes);
}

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

bool writeAll(PipeIo& io, HANDLE pipe, const std::string& bytes, host::LaunchTime deadline, HANDLE stop = nullptr) {
  DWORD written = 0;
  const auto start = [&](OVERLAPPED* overlapped) {
    return WriteFile(pipe, bytes.data(), static_cast<DWORD>(bytes.size()), nullptr, overlapped) != 0;
  };
  return io.run(pipe, start, deadline, written, stop) && written == bytes.size();
}

// The launch at the other end of the instance's pipe: it waits while its end is open, and closes it as soon
// as it gives up.
class PipeSender final : public host::HandOverSender {
 public:
  explicit PipeSender(HANDLE pipe) : pipe_(pipe) {}
  bool waits() const override {
    DWORD available = 0;
    return PeekNamedPipe(pipe_, nullptr, 0, nullptr, &available, nullptr) != 0;
  }

 private:
  HANDLE pipe_;
};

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
    if (!writeAll(io, pipe_.get(), host::encodeHandOver(host::handOverOf(work)), deadline)) {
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

InstanceServer::InstanceServer(const InstanceNames& names, host::HandOverServe serve)
    : serve_(std::move(serve)),
      pipe_(createPipeInstance(names.pipe)),
      stop_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      started_(pipe_.valid() && stop_.valid()) {
  if (started_) thread_ = std::thread(&InstanceServer::serveLaunches, this);
}

InstanceServer::~InstanceServer() {
  if (!thread_.joinable()) return;
  SetEvent(stop_.get());
  thread_.join();
}

void InstanceServer::serveLaunches() {
  PipeIo io;
  const auto never = host::LaunchTime::max();
  while (WaitForSingleObject(stop_.get(), 0) != WAIT_OBJECT_0) {
    DWORD unused = 0;
    const auto start = [&](OVERLAPPED* overlapped) { return ConnectNamedPipe(pipe_.get(), overlapped) != 0; };
    const bool connected =
        io.run(pipe_.get(), start, never, unused, stop_.get()) || GetLastError() == ERROR_PIPE_CONNECTED;
    if (connected) answerOne();
    DisconnectNamedPipe(pipe_.get());
  }
}

void InstanceServer::answerOne() {
  PipeIo io;
  const host::LaunchTime deadline = std::chrono::steady_clock::now() + kHandOverRequestWait;
  host::HandOverMessageReader reader;
  std::string buffer(kPipeBuffer, '\0');
  DWORD read = 0;
  bool messageGoesOn = false;  // the last read took a part of a longer message
  const auto readMore = [&] {
    const auto start = [&](OVERLAPPED* overlapped) {
      return ReadFile(pipe_.get(), buffer.data(), static_cast<DWORD>(buffer.size()), nullptr, overlapped) != 0;
    };
    const bool whole = io.run(pipe_.get(), start, deadline, read, stop_.get());
    messageGoesOn = !whole && GetLastError() == ERROR_MORE_DATA;
    return whole || messageGoesOn;
  };
  // A message of the pipe arrives in pieces of at most the buffer (ERROR_MORE_DATA), and a launch may send its
  // request as several messages: the reader takes them as one stream, as the socket's does.
  while (reader.state() == host::HandOverMessageReader::State::kIncomplete) {
    // The launch went away, said too little in time, or the instance is ending: nothing to answer.
    if (!readMore()) return;
    reader.add(std::string_view(buffer.data(), read));
  }
  host::HandOverReply reply{
      host::HandOverAnswer::kFailed,
      "the request is larger than " + std::to_string(host::kMaxHandOverMessage / (1024 * 1024)) + " MiB"};
  if (reader.state() == host::HandOverMessageReader::State::kTooLarge) {
    // The launch waits in its write until its message has been read; the rest is read unkept (within the
    // same time) so that it gets to read the answer.
    while (messageGoesOn && readMore()) {
    }
  } else {
    const std::optional<host::HandOverMessage> message = host::decodeHandOver(reader.message());
    reply = message ? serve_(host::workOf(*message), PipeSender(pipe_.get()))
                    : host::HandOverReply{host::HandOverAnswer::kFailed, "the request is malformed"};
  }
  const std::string answer = host::encodeHandOverAnswer(reply);
  if (answer.empty()) return;
  // Written, then read by the launch before the pipe is disconnected, which would drop what is unread.
  if (writeAll(io, pipe_.get(), answer, std::chrono::steady_clock::now() + kHandOverRequestWait, stop_.get())) {
    FlushFileBuffers(pipe_.get());
  }
}

host::HandOverServe onMainThread(MainQueue& queue, host::HandOverServe serve) {
  return [&queue, serve = std::move(serve)](const host::HandOverWork& work,
                                            const host::HandOverSender& sender) -> host::HandOverReply {
    struct Exchange {
      std::mutex mutex;
      std::condition_variable answered;
      bool abandoned = false;  // the receiving thread no longer waits: the task must not begin
      bool begun = false;
      std::optional<host::HandOverReply> reply;
    };
    const auto exchange = std::make_shared<Exchange>();
    // `sender` is used only while the receiving thread waits: the task begins only then.
    queue.async([exchange, serve, work, &sender] {
      {
        const std::lock_guard<std::mutex> lock(exchange->mutex);
        if (exchange->abandoned) return;
        exchange->begun = true;
      }
      host::HandOverReply reply = serve(work, sender);
      const std::lock_guard<std::mutex> lock(exchange->mutex);
      exchange->reply = std::move(reply);
      exchange->answered.notify_all();
    });
    std::unique_lock<std::mutex> lock(exchange->mutex);
    const auto answered = [&] { return exchange->reply.has_value(); };
    if (!exchange->answered.wait_for(lock, kAnswerWait, answered)) {
      if (!exchange->begun) {
        exchange->abandoned = true;
        return {host::HandOverAnswer::kUnreachable, {}};
      }
      exchange->answered.wait(lock, answered);
    }
    return *exchange->reply;
  };
}

}  // namespace pellix::host::windows_host
