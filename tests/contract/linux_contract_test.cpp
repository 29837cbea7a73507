// The contracts every host keeps, on the Linux host: the main queue on a private GLib main context that
// the test iterates, the command line read by GOption, the instance lock, and the hand-over socket beside a
// lock of its own.
#include <glib.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/linux/command_line.h"
#include "host/linux/hand_over_channel.h"
#include "host/linux/hand_over_socket.h"
#include "host/linux/instance_lock.h"
#include "host/linux/main_queue.h"
#include "tests/contract/hand_over_channel_contract.h"
#include "tests/contract/instance_lock_contract.h"
#include "tests/contract/main_queue_contract.h"
#include "tests/contract/url_contract.h"
#include "tests/support/glib_iterate.h"

namespace pellix::testing {
namespace {

struct LinuxHostContract {
  static host::CommandLine parseLink(const std::string& text) {
    return host::linux_host::parseCommandLine({"--", text});
  }

  LinuxHostContract() : context(g_main_context_new()), mainQueue(context) {}
  ~LinuxHostContract() { g_main_context_unref(context); }

  host::MainQueue& queue() { return mainQueue; }

  // Iterates the context, sleeping while nothing is due, until `done` or a watchdog of 10 s.
  bool runUntil(const std::function<bool()>& done) {
    return test_support::iterateContextUntil(context, done, std::chrono::seconds(10));
  }

  GMainContext* context;
  host::linux_host::LinuxMainQueue mainQueue;
};

// The lock in `root`/`folder`, a private folder made for it (mode 0700) as the user's runtime folder, opened
// as a launch opens it.
std::unique_ptr<host::linux_host::InstanceLock> lockIn(const std::string& root, const std::string& folder) {
  const std::string path = root + "/" + folder;
  std::filesystem::create_directories(path);
  chmod(path.c_str(), 0700);
  std::string error;
  host::linux_host::LockFolderSearch search;
  search.runtimeVariable = path.c_str();
  search.userRuntimeRoot = root + "/run-user";
  search.home = root;
  search.temporaryRoot = root + "/tmp";
  search.user = getuid();
  std::unique_ptr<host::linux_host::InstanceLock> lock = host::linux_host::InstanceLock::open(search, error);
  EXPECT_TRUE(lock) << error;
  return lock;
}

std::string temporaryRoot(const char* name) {
  std::string pattern = std::string("/tmp/pellix-") + name + "-XXXXXX";
  return mkdtemp(pattern.data());
}

// Another launch is another open of the same lock file, which the kernel treats as another holder, as it
// would another process's; it ends as a process does, by closing its descriptor. Another user's lock is in
// another folder.
struct LinuxInstanceLock {
  LinuxInstanceLock() : root(temporaryRoot("lock-contract")) {}
  ~LinuxInstanceLock() {
    settle();
    elsewhere.reset();
    mine.clear();
    std::filesystem::remove_all(root);
  }

  std::unique_ptr<host::LaunchLock> open() { return launchLockIn("run"); }
  std::unique_ptr<host::LaunchLock> openUnderAnotherName() { return launchLockIn("other-run"); }
  bool holdElsewhere() {
    settle();
    elsewhere = lockIn(root, "run");
    return elsewhere && elsewhere->tryAcquire();
  }
  void endElsewhere(Ending ending, bool duringWait) {
    const auto end = [this, ending] {
      if (ending == Ending::kRelease) {
        elsewhere->release();
      } else {
        elsewhere.reset();
      }
    };
    if (!duringWait) {
      end();
      return;
    }
    endingThread = std::thread([end] {
      // Not a measure: only so that the test's thread is most likely in its wait by then.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      end();
    });
  }
  static host::LaunchTime now() { return std::chrono::steady_clock::now(); }

  std::unique_ptr<host::LaunchLock> launchLockIn(const std::string& folder) {
    mine.push_back(lockIn(root, folder));
    return host::linux_host::makeLaunchLock(*mine.back());
  }
  void settle() {
    if (endingThread.joinable()) endingThread.join();
  }

  std::string root;
  std::vector<std::unique_ptr<host::linux_host::InstanceLock>> mine;
  std::unique_ptr<host::linux_host::InstanceLock> elsewhere;
  std::thread endingThread;
};

// The socket beside a lock that this process holds, in a private folder of its own, served on a private
// main context.
struct LinuxHandOverChannel {
  LinuxHandOverChannel()
      : context(g_main_context_new()), root(temporaryRoot("channel-contract")), lock(lockIn(root, "run")) {
    EXPECT_TRUE(lock && lock->tryAcquire());
  }
  ~LinuxHandOverChannel() {
    server.reset();
    lock.reset();
    g_main_context_unref(context);
    std::filesystem::remove_all(root);
  }

  static long thisProcess() { return getpid(); }
  static host::LaunchTime now() { return std::chrono::steady_clock::now(); }

  void serve(host::HandOverServe serve) {
    std::string error;
    server = host::linux_host::HandOverSocketServer::listen(
        *lock,
        [serve = std::move(serve)](const host::HandOverMessage& message, const host::HandOverSender& sender) {
          return serve(host::workOf(message), sender);
        },
        error, context);
    ASSERT_TRUE(server) << error;
  }

  std::unique_ptr<host::HandOverChannel> channel() { return host::linux_host::makeSocketChannel(*lock, std::nullopt); }

  void runAsLaunch(const std::function<void()>& launch) {
    std::atomic<bool> done{false};
    std::thread thread([&] {
      launch();
      done = true;
      g_main_context_wakeup(context);
    });
    EXPECT_TRUE(serveUntil([&] { return done.load(); }));
    thread.join();
  }

  std::string sendBytes(const std::vector<std::string>& pieces, bool readAnswer = true) {
    std::optional<host::linux_host::HandOverConnection> connection = host::linux_host::connectHandOverSocket(*lock);
    if (!connection) return "(not connected)";
    std::string answer;
    const auto write = [&] {
      // An instance that refuses a request before reading all of it still answers: the answer is read whatever
      // the writing met.
      bool writing = true;
      for (const std::string& piece : pieces) {
        if (&piece != &pieces.front()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        for (std::size_t sent = 0; writing && sent < piece.size();) {
          const ssize_t wrote = send(connection->fd.get(), piece.data() + sent, piece.size() - sent, MSG_NOSIGNAL);
          writing = wrote > 0;
          if (writing) sent += static_cast<std::size_t>(wrote);
        }
      }
      if (!readAnswer) return;
      char buffer[256];
      for (ssize_t got = 0; (got = recv(connection->fd.get(), buffer, sizeof(buffer), 0)) > 0;) {
        answer.append(buffer, static_cast<std::size_t>(got));
      }
    };
    // A request that fits the socket's buffer is written whole before anything is served.
    if (readAnswer) {
      runAsLaunch(write);
    } else {
      write();
    }
    return answer;
  }

  bool serveUntil(const std::function<bool()>& done) {
    return test_support::iterateContextUntil(context, done, std::chrono::seconds(30));
  }

  GMainContext* context;
  std::string root;
  std::unique_ptr<host::linux_host::InstanceLock> lock;
  std::unique_ptr<host::linux_host::HandOverSocketServer> server;
};

INSTANTIATE_TYPED_TEST_SUITE_P(Linux, UrlContract, LinuxHostContract);
INSTANTIATE_TYPED_TEST_SUITE_P(Linux, HandOverChannelContract, LinuxHandOverChannel);
INSTANTIATE_TYPED_TEST_SUITE_P(Linux, InstanceLockContract, LinuxInstanceLock);
INSTANTIATE_TYPED_TEST_SUITE_P(Linux, MainQueueContract, LinuxHostContract);

}  // namespace
}  // namespace pellix::testing
