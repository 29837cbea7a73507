// The contracts every host keeps, on the Windows host (under Wine on the build machines): the main queue
// on this thread's message loop, the command line, and child processes of the helper program
// (tests/windows/child_helper.cpp, beside the test program).
#include <windows.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "host/windows/command_line.h"
#include "host/windows/hand_over_channel.h"
#include "host/windows/hand_over_pipe.h"
#include "host/windows/instance_lock.h"
#include "host/windows/main_queue.h"
#include "host/windows/process_system.h"
#include "host/windows/windows_text.h"
#include "tests/contract/child_process_contract.h"
#include "tests/contract/hand_over_channel_contract.h"
#include "tests/contract/instance_lock_contract.h"
#include "tests/contract/main_queue_contract.h"
#include "tests/contract/url_contract.h"
#include "tests/support/windows_pump.h"

namespace pellix::testing {
namespace {

struct WindowsHostContract {
  static host::CommandLine parseLink(const std::string& text) {
    return host::windows_host::parseCommandLine({"--", text});
  }

  host::MainQueue& queue() { return mainQueue; }

  // Runs the message loop until `done` or 30 s; the bound only keeps a broken test from hanging.
  bool runUntil(const std::function<bool()>& done) { return test_support::pumpUntil(done); }

  host::windows_host::WindowsMainQueue mainQueue;
};

struct WindowsChildHostContract {
  host::ProcessSystem& processes() { return system; }
  static host::ChildConfiguration helper(std::vector<std::string> arguments) {
    wchar_t path[MAX_PATH];
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    host::ChildConfiguration configuration;
    configuration.executable =
        host::windows_host::narrow((std::filesystem::path(path).parent_path() / L"windows_child_helper.exe").native());
    configuration.arguments = std::move(arguments);
    configuration.workingDirectory = std::filesystem::temp_directory_path().generic_string();
    return configuration;
  }
  // A Windows program needs SystemRoot to load the system's libraries; nothing else is given.
  host::Environment environment() {
    host::Environment given;
    for (const auto& [name, value] : system.environment()) {
      if (_stricmp(name.c_str(), "SystemRoot") == 0) given.emplace(name, value);
    }
    return given;
  }
  static void started(host::ChildProcess& /*child*/) {}
  bool runUntil(const std::function<bool()>& done) { return loop.runUntil(done); }

  WindowsHostContract loop;
  host::windows_host::WindowsProcessSystem system{loop.mainQueue};
};

// Names of the test's own, apart from a real instance's and from each other's.
host::windows_host::InstanceNames contractNames() {
  static int count = 0;
  return host::windows_host::InstanceNames::forCurrentUser(L"-contract-" + std::to_wstring(GetCurrentProcessId()) +
                                                           L"-" + std::to_wstring(++count));
}

// The mutex under a name of its own. A mutex is owned by a thread: another launch is a thread that opens
// the same name itself and holds it until told to give it back (ReleaseMutex) or to end (its thread ends
// holding it, which abandons it, as a process's death does).
struct WindowsInstanceLock {
  ~WindowsInstanceLock() {
    // A test that stopped early still lets the other launch's thread end.
    if (!told) endElsewhere(Ending::kRelease, false);
    settle();
  }

  std::unique_ptr<host::LaunchLock> open() const {
    return std::make_unique<host::windows_host::InstanceLock>(host::windows_host::InstanceLock::open(names));
  }
  std::unique_ptr<host::LaunchLock> openUnderAnotherName() const {
    return std::make_unique<host::windows_host::InstanceLock>(host::windows_host::InstanceLock::open(otherNames));
  }
  bool holdElsewhere() {
    settle();
    std::promise<bool> took;
    std::future<bool> held = took.get_future();
    command = {};
    elsewhere = std::thread([this, took = std::move(took), command = command.get_future()]() mutable {
      const host::windows_host::UniqueHandle mutex(CreateMutexW(nullptr, FALSE, names.mutex.c_str()));
      const DWORD waited = mutex ? WaitForSingleObject(mutex.get(), 0) : WAIT_FAILED;
      const bool holds = waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED;
      took.set_value(holds);
      if (!holds) return;
      const auto [ending, duringWait] = command.get();
      // Not a measure: only so that the test's thread is most likely in its wait by then.
      if (duringWait) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (ending == Ending::kRelease) ReleaseMutex(mutex.get());
    });
    told = !held.get();
    return !told;
  }
  void endElsewhere(Ending ending, bool duringWait) {
    told = true;
    command.set_value({ending, duringWait});
    if (!duringWait) settle();
  }
  static host::LaunchTime now() { return std::chrono::steady_clock::now(); }

  void settle() {
    if (elsewhere.joinable()) elsewhere.join();
  }

  host::windows_host::InstanceNames names = contractNames();
  host::windows_host::InstanceNames otherNames = contractNames();
  std::promise<std::pair<Ending, bool>> command;  // what the other launch does next
  bool told = true;                               // whether it has been told (or holds nothing)
  std::thread elsewhere;
};

// The named pipe, under a name of its own, served on the main queue that the test pumps.
struct WindowsHandOverChannel {
  static long thisProcess() { return static_cast<long>(GetCurrentProcessId()); }
  static host::LaunchTime now() { return std::chrono::steady_clock::now(); }

  void serve(host::HandOverServe serve) {
    server = std::make_unique<host::windows_host::HandOverPipeServer>(
        names, host::windows_host::onMainThread(mainQueue, std::move(serve)));
    ASSERT_TRUE(server->started());
  }

  std::unique_ptr<host::HandOverChannel> channel() { return std::make_unique<host::windows_host::PipeChannel>(names); }

  void runAsLaunch(const std::function<void()>& launch) {
    std::atomic<bool> done{false};
    std::thread thread([&] {
      launch();
      done = true;
    });
    EXPECT_TRUE(serveUntil([&] { return done.load(); }));
    thread.join();
  }

  std::string sendBytes(const std::vector<std::string>& pieces, bool readAnswer = true) {
    host::windows_host::UniqueHandle pipe(
        CreateFileW(names.pipe.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    if (!pipe) return "(not connected)";
    DWORD mode = PIPE_READMODE_MESSAGE;
    SetNamedPipeHandleState(pipe.get(), &mode, nullptr, nullptr);
    std::string answer;
    const auto write = [&] {
      for (const std::string& piece : pieces) {
        if (&piece != &pieces.front()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        DWORD written = 0;
        if (!WriteFile(pipe.get(), piece.data(), static_cast<DWORD>(piece.size()), &written, nullptr)) break;
      }
      if (!readAnswer) return;
      answer.assign(4096, '\0');
      DWORD read = 0;
      if (!ReadFile(pipe.get(), answer.data(), static_cast<DWORD>(answer.size()), &read, nullptr)) read = 0;
      answer.resize(read);
    };
    // A request that fits the pipe's buffer is written whole before anything is served.
    if (readAnswer) {
      runAsLaunch(write);
    } else {
      write();
    }
    return answer;
  }

  bool serveUntil(const std::function<bool()>& done) { return test_support::pumpUntil(done); }

  host::windows_host::InstanceNames names = contractNames();
  host::windows_host::WindowsMainQueue mainQueue;
  std::unique_ptr<host::windows_host::HandOverPipeServer> server;  // after mainQueue, which it posts to
};

INSTANTIATE_TYPED_TEST_SUITE_P(Windows, UrlContract, WindowsHostContract);
INSTANTIATE_TYPED_TEST_SUITE_P(Windows, HandOverChannelContract, WindowsHandOverChannel);
INSTANTIATE_TYPED_TEST_SUITE_P(Windows, InstanceLockContract, WindowsInstanceLock);
INSTANTIATE_TYPED_TEST_SUITE_P(Windows, ChildProcessContract, WindowsChildHostContract);
INSTANTIATE_TYPED_TEST_SUITE_P(Windows, MainQueueContract, WindowsHostContract);

}  // namespace
}  // namespace pellix::testing
