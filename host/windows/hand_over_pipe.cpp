#include "host/windows/hand_over_pipe.h"

// clang-format off
#include <windows.h>
#include <sddl.h>
// clang-format on

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

namespace pellix::host::windows_host {

namespace {

// The pipe's buffers; a longer message arrives in pieces.
constexpr DWORD kPipeBuffer = 64 * 1024;
// How long the thread that received a request waits for the main thread to take it.
constexpr auto kMainThreadWait = std::chrono::seconds(10);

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

bool writePipe(PipeIo& io, HANDLE pipe, const std::string& bytes, host::LaunchTime deadline, HANDLE stop) {
  DWORD written = 0;
  const auto start = [&](OVERLAPPED* overlapped) {
    return WriteFile(pipe, bytes.data(), static_cast<DWORD>(bytes.size()), nullptr, overlapped) != 0;
  };
  return io.run(pipe, start, deadline, written, stop) && written == bytes.size();
}

HandOverPipeServer::HandOverPipeServer(const InstanceNames& names, host::HandOverServe serve)
    : serve_(std::move(serve)),
      pipe_(createPipeInstance(names.pipe)),
      stop_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      started_(pipe_.valid() && stop_.valid()) {
  if (started_) thread_ = std::thread(&HandOverPipeServer::serveLaunches, this);
}

HandOverPipeServer::~HandOverPipeServer() {
  if (!thread_.joinable()) return;
  SetEvent(stop_.get());
  thread_.join();
}

void HandOverPipeServer::serveLaunches() {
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

void HandOverPipeServer::answerOne() {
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
  if (reader.state() == host::HandOverMessageReader::State::kTooLarge) {
    // The launch waits in its write until its message has been read; the rest is read unkept (within the
    // same time) so that it gets to read the answer.
    while (messageGoesOn && readMore()) {
    }
  }
  const host::HandOverReply reply = host::answerHandOver(reader, [this](const host::HandOverMessage& message) {
    return serve_(host::workOf(message), PipeSender(pipe_.get()));
  });
  const std::string answer = host::encodeHandOverAnswer(reply);
  if (answer.empty()) return;
  // Written, then read by the launch before the pipe is disconnected, which would drop what is unread.
  if (writePipe(io, pipe_.get(), answer, std::chrono::steady_clock::now() + kHandOverRequestWait, stop_.get())) {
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
    if (!exchange->answered.wait_for(lock, kMainThreadWait, answered)) {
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
