// The Linux host's own pieces on real GLib: the main queue on a private main context, the instance lock on
// real files, the command line and URL checks, the launch of the default browser, and the console on outputs that
// nobody reads.
#include <fcntl.h>
#include <glib-unix.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <clocale>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/linux/activation_token.h"
#include "host/linux/browser_launcher.h"
#include "host/linux/command_line.h"
#include "host/linux/console.h"
#include "host/linux/file_watches.h"
#include "host/linux/glib_log.h"
#include "host/linux/glib_ptr.h"
#include "host/linux/hand_over_socket.h"
#include "host/linux/instance_lock.h"
#include "host/linux/main_queue.h"
#include "host/linux/system.h"
#include "host/url.h"
#include "tests/support/glib_iterate.h"

namespace pellix::host::linux_host {
namespace {

using namespace std::chrono_literals;

using pellix::test_support::iterateContextUntil;
using pellix::test_support::iteratePending;

// A private main context that the test iterates itself, so nothing else runs on it.
class MainQueueTest : public ::testing::Test {
 protected:
  MainQueueTest() : context_(g_main_context_new()) {}
  ~MainQueueTest() override { g_main_context_unref(context_); }

  template <typename Predicate>
  void iterateUntil(Predicate done) {
    ASSERT_TRUE(iterateContextUntil(context_, done, 10s)) << "the expected tasks did not run";
  }

  // How long the context would sleep in its next poll; -1 means until something wakes it.
  gint nextTimeout() {
    g_main_context_acquire(context_);
    gint priority = 0;
    g_main_context_prepare(context_, &priority);
    gint timeout = 0;
    GPollFD fds[16];
    const gint count = g_main_context_query(context_, priority, &timeout, fds, 16);
    g_main_context_check(context_, priority, fds, count);
    g_main_context_release(context_);
    return timeout;
  }

  GMainContext* context_;
};

// The contract's order and delays: tests/contract/main_queue_contract.h. Here what is GLib's own.
TEST_F(MainQueueTest, NowIsTheMonotonicClock) {
  LinuxMainQueue queue(context_);
  const auto apart = queue.now() - std::chrono::steady_clock::now();
  EXPECT_LT(apart < 0s ? -apart : apart, 1s);
}

TEST_F(MainQueueTest, AnIdleQueueNeverWakesTheLoop) {
  LinuxMainQueue queue(context_);
  EXPECT_EQ(nextTimeout(), -1);

  bool ran = false;
  queue.async([&] { ran = true; });
  EXPECT_EQ(nextTimeout(), 0);
  iterateUntil([&] { return ran; });
  EXPECT_EQ(nextTimeout(), -1);

  // A pending delayed task wakes the loop once, when it is due.
  queue.asyncAfter(5s, [] {});
  const gint timeout = nextTimeout();
  EXPECT_GT(timeout, 4000);
  EXPECT_LE(timeout, 5000);
}

TEST_F(MainQueueTest, DestroyingTheQueueDropsTasksNotRun) {
  bool ran = false;
  {
    LinuxMainQueue queue(context_);
    queue.async([&] { ran = true; });
    queue.asyncAfter(0ms, [&] { ran = true; });
  }
  iteratePending(context_);
  EXPECT_FALSE(ran);
}

// Where this user's lock is looked for, all under `root`: the login's runtime folders in root/run-user, the
// home folder `root` itself, the shared temporary folder root/tmp; `runtime` is XDG_RUNTIME_DIR.
LockFolderSearch searchUnder(const std::string& root, const char* runtime) {
  LockFolderSearch search;
  search.runtimeVariable = runtime;
  search.userRuntimeRoot = root + "/run-user";
  search.home = root;
  search.temporaryRoot = root + "/tmp";
  search.user = getuid();
  return search;
}

// A temporary folder of the test's own.
class InstanceLockTest : public ::testing::Test {
 protected:
  InstanceLockTest() {
    char pattern[] = "/tmp/pellix-lock-test-XXXXXX";
    root_ = mkdtemp(pattern);
  }
  ~InstanceLockTest() override { std::filesystem::remove_all(root_); }

  // `root_` is the user's home folder.
  std::unique_ptr<InstanceLock> open(const char* runtime, std::string& error) {
    return InstanceLock::open(searchUnder(root_, runtime), error);
  }
  std::string fallback() const { return root_ + "/.cache/pellix"; }

  std::string root_;
};

TEST_F(InstanceLockTest, OneHolderAtATimeAndTheNextGetsItWhenTheHolderEnds) {
  std::string error;
  auto first = open(root_.c_str(), error);
  auto second = open(root_.c_str(), error);
  ASSERT_TRUE(first && second) << error;
  EXPECT_EQ(first->path(), root_ + "/app.pellix.Pellix.lock");
  EXPECT_FALSE(second->holder());
  EXPECT_TRUE(first->tryAcquire());
  EXPECT_FALSE(second->tryAcquire());
  // The kernel names this process as the holder, which is not "another" process.
  EXPECT_FALSE(second->holder());
  // Held elsewhere, the wait ends at its deadline.
  EXPECT_FALSE(second->waitToAcquire(std::chrono::steady_clock::now() + 50ms));
  // The waiting thread takes the lock as soon as the holder's descriptor goes, as when its process ends.
  std::thread holderEnds([&first] {
    std::this_thread::sleep_for(50ms);
    first.reset();
  });
  EXPECT_TRUE(second->waitToAcquire(std::chrono::steady_clock::now() + 10s));
  holderEnds.join();
  EXPECT_TRUE(second->held());
  second->release();
  second.reset();
  auto third = open(root_.c_str(), error);
  EXPECT_TRUE(third->tryAcquire());
  // Close-on-exec: no program the shell starts inherits it. The waiting thread's copy of the descriptor
  // goes with the thread, which may still be ending after it handed the lock over.
  const auto descriptors = [&] {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ignored;
      if (std::filesystem::read_symlink(entry.path(), ignored) != third->path()) continue;
      ++count;
      EXPECT_NE(fcntl(std::stoi(entry.path().filename()), F_GETFD) & FD_CLOEXEC, 0);
    }
    return count;
  };
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (descriptors() > 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(descriptors(), 1);
}

TEST_F(InstanceLockTest, HolderIsTheProcessThatHoldsTheLock) {
  std::string error;
  auto lock = open(root_.c_str(), error);
  ASSERT_TRUE(lock) << error;
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int fd = ::open(lock->path().c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0 || flock(fd, LOCK_EX) != 0 || write(ready[1], "x", 1) != 1) _exit(1);
    pause();
    _exit(0);
  }
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  EXPECT_EQ(lock->holder(), child);
  EXPECT_FALSE(lock->tryAcquire());
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  EXPECT_FALSE(lock->holder());
  EXPECT_TRUE(lock->tryAcquire());
  close(ready[0]);
  close(ready[1]);
}

// The hand-over socket on real sockets: the instance's server on a private main context that the test
// iterates, launches as threads that talk to it as `pellix` does.
class HandOverSocketTest : public ::testing::Test {
 protected:
  HandOverSocketTest() : context_(g_main_context_new()) {
    char pattern[] = "/tmp/pellix-socket-test-XXXXXX";
    root_ = mkdtemp(pattern);
  }
  ~HandOverSocketTest() override {
    server_.reset();
    g_main_context_unref(context_);
    std::filesystem::remove_all(root_);
  }

  // The lock in `folder` (made with mode 0700), held by this process.
  std::unique_ptr<InstanceLock> heldLock(const std::string& folder) {
    std::filesystem::create_directories(folder);
    chmod(folder.c_str(), 0700);
    std::string error;
    auto lock = InstanceLock::open(searchUnder(root_, folder.c_str()), error);
    EXPECT_TRUE(lock) << error;
    if (lock) {
      EXPECT_TRUE(lock->tryAcquire());
    }
    return lock;
  }

  // Serves the socket beside `lock`, for peers of `user`; each request is recorded and taken.
  void serve(const InstanceLock& lock, uid_t user = getuid()) {
    std::string error;
    server_ = HandOverSocketServer::listen(
        lock,
        [this](const host::HandOverMessage& message, const host::HandOverSender& /*sender*/) {
          served_.push_back(message);
          return host::HandOverReply{host::HandOverAnswer::kTaken, {}};
        },
        error, context_, user);
    ASSERT_TRUE(server_) << error;
  }

  // Sends `request` as a launch does and returns the answer, read until the instance closed the connection;
  // the main context runs meanwhile.
  std::string exchange(const InstanceLock& lock, const std::string& request) {
    std::atomic<bool> done{false};
    std::string answer;
    std::thread launch([&] {
      if (std::optional<HandOverConnection> connection = connectHandOverSocket(lock)) {
        EXPECT_EQ(connection->instance, getpid());
        for (std::size_t sent = 0; sent < request.size();) {
          const ssize_t wrote = send(connection->fd.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
          if (wrote <= 0) break;
          sent += static_cast<std::size_t>(wrote);
        }
        char buffer[256];
        for (ssize_t got = 0; (got = recv(connection->fd.get(), buffer, sizeof(buffer), 0)) > 0;) {
          answer.append(buffer, static_cast<std::size_t>(got));
        }
      } else {
        answer = "(not connected)";
      }
      done = true;
      g_main_context_wakeup(context_);
    });
    EXPECT_TRUE(iterateContextUntil(
        context_, [&] { return done.load(); }, 30s))
        << "no answer";
    launch.join();
    return answer;
  }

  GMainContext* context_;
  std::string root_;
  std::unique_ptr<HandOverSocketServer> server_;
  std::vector<host::HandOverMessage> served_;
};

TEST_F(HandOverSocketTest, EachRequestIsAnsweredOnceServedAndNothingElseIsServed) {
  const auto lock = heldLock(root_ + "/run");
  ASSERT_TRUE(lock);
  serve(*lock);
  const std::string links = host::encodeHandOver(
      host::handOverOf({host::HandOverWork::Kind::kLinks, {"pellix://a", "quorvane://b"}}, std::string("tok")));
  struct Row {
    const char* request;
    std::string bytes;
    std::string answer;
    bool served;
  };
  const std::vector<Row> rows = {
      {"whole", links, "ACK", true},
      {"malformed", "links\n\npellix://a\n\n\n", "FAILED the request is malformed", false},
      {"more than the limit", std::string(host::kMaxHandOverMessage + 1, 'x'),
       "FAILED the request is larger than 16 MiB", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.request);
    served_.clear();
    EXPECT_EQ(exchange(*lock, row.bytes), row.answer);
    ASSERT_EQ(served_.size(), row.served ? 1U : 0U);
  }
  served_.clear();
  exchange(*lock, links);
  ASSERT_EQ(served_.size(), 1U);
  EXPECT_EQ(served_[0].links, (std::vector<std::string>{"pellix://a", "quorvane://b"}));
  EXPECT_EQ(served_[0].activationToken, "tok");
}

TEST_F(HandOverSocketTest, AnotherUsersLaunchIsClosedUnansweredAndUnserved) {
  const auto lock = heldLock(root_ + "/run");
  ASSERT_TRUE(lock);
  // As if this process were another user: the server serves a uid that is not this process's.
  serve(*lock, getuid() + 1);
  EXPECT_EQ(exchange(*lock, host::encodeHandOver(host::handOverOf({host::HandOverWork::Kind::kQuit, {}}))), "");
  EXPECT_TRUE(served_.empty());
}

TEST_F(HandOverSocketTest, ALaunchThatSaysNothingHoldsNoOtherLaunch) {
  const auto lock = heldLock(root_ + "/run");
  ASSERT_TRUE(lock);
  serve(*lock);
  std::optional<HandOverConnection> silent = connectHandOverSocket(*lock);
  ASSERT_TRUE(silent);
  ASSERT_EQ(send(silent->fd.get(), "lin", 3, MSG_NOSIGNAL), 3);
  const std::string reopen = host::encodeHandOver(host::handOverOf({host::HandOverWork::Kind::kNothing, {}}));
  EXPECT_EQ(exchange(*lock, reopen), "ACK");
  EXPECT_EQ(exchange(*lock, reopen), "ACK");
  EXPECT_EQ(served_.size(), 2U);
  // The instance's end closes it unanswered.
  server_.reset();
  char byte = 0;
  EXPECT_EQ(recv(silent->fd.get(), &byte, 1, 0), 0);
}

// With no descriptor free for a connection, the listener stays readable: the instance stops watching it
// for a moment instead of spinning on it, and takes the waiting launch once descriptors are free again.
TEST_F(HandOverSocketTest, ALaunchWaitsWithoutASpinWhileNoDescriptorIsFree) {
  const auto lock = heldLock(root_ + "/run");
  ASSERT_TRUE(lock);
  serve(*lock);
  std::optional<HandOverConnection> launch = connectHandOverSocket(*lock);
  ASSERT_TRUE(launch);
  const std::string reopen = host::encodeHandOver(host::handOverOf({host::HandOverWork::Kind::kNothing, {}}));
  ASSERT_EQ(send(launch->fd.get(), reopen.data(), reopen.size(), MSG_NOSIGNAL), static_cast<ssize_t>(reopen.size()));

  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  const int lowestFree = dup(0);
  ASSERT_GE(lowestFree, 0);
  close(lowestFree);
  rlimit full = limit;
  full.rlim_cur = static_cast<rlim_t>(lowestFree);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &full), 0);
  // The listener's turn: the accept fails. Then nothing is ready, where a spinning loop always would be.
  const gboolean dispatched = g_main_context_iteration(context_, FALSE);
  const gboolean again = g_main_context_iteration(context_, FALSE);
  setrlimit(RLIMIT_NOFILE, &limit);
  EXPECT_TRUE(dispatched);
  EXPECT_FALSE(again);
  EXPECT_TRUE(served_.empty());

  EXPECT_TRUE(iterateContextUntil(
      context_, [&] { return !served_.empty(); }, 30s));
  char answer[16] = {};
  EXPECT_EQ(recv(launch->fd.get(), answer, sizeof(answer) - 1, 0), 3);
  EXPECT_STREQ(answer, "ACK");
}

TEST_F(HandOverSocketTest, FromTheQuitLaunchesFindNoSocketWhileAcceptedOnesAreStillAnswered) {
  const auto lock = heldLock(root_ + "/run");
  ASSERT_TRUE(lock);
  serve(*lock);
  const std::string socketPath = root_ + "/run/app.pellix.Pellix.socket";
  std::optional<HandOverConnection> early = connectHandOverSocket(*lock);
  ASSERT_TRUE(early);
  // Accepted by the loop before the quit begins.
  const std::string quit = host::encodeHandOver(host::handOverOf({host::HandOverWork::Kind::kQuit, {}}));
  ASSERT_EQ(send(early->fd.get(), quit.data(), quit.size() - 1, MSG_NOSIGNAL), static_cast<ssize_t>(quit.size() - 1));
  iteratePending(context_);
  server_->stopListening();
  EXPECT_FALSE(std::filesystem::exists(socketPath));
  EXPECT_EQ(exchange(*lock, quit), "(not connected)");
  ASSERT_EQ(send(early->fd.get(), "\n", 1, MSG_NOSIGNAL), 1);
  char answer[8] = {};
  EXPECT_TRUE(iterateContextUntil(
      context_, [&] { return recv(early->fd.get(), answer, sizeof(answer) - 1, MSG_DONTWAIT) > 0; }, 10s));
  EXPECT_STREQ(answer, "ACK");
}

TEST_F(HandOverSocketTest, OnlyTheHolderListensAndReplacesWhatAnEarlierInstanceLeft) {
  const std::string folder = root_ + "/run";
  const auto lock = heldLock(folder);
  ASSERT_TRUE(lock);
  std::string error;
  auto other = InstanceLock::open(searchUnder(root_, folder.c_str()), error);
  ASSERT_TRUE(other);
  EXPECT_FALSE(HandOverSocketServer::listen(*other, {}, error, context_));
  EXPECT_FALSE(connectHandOverSocket(*lock)) << "nobody listens yet";
  // A crashed instance's socket file, which nobody listens on any more.
  {
    ScopedFd stale(socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s/app.pellix.Pellix.socket", folder.c_str());
    ASSERT_EQ(bind(stale.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  }
  serve(*lock);
  EXPECT_EQ(exchange(*other, host::encodeHandOver(host::handOverOf({host::HandOverWork::Kind::kOpen, {}}))), "ACK");
}

TEST_F(HandOverSocketTest, AFolderPathLongerThanASocketAddressStillServes) {
  const std::string folder = root_ + "/" + std::string(60, 'a') + "/" + std::string(60, 'b');
  ASSERT_GT(folder.size() + sizeof("/app.pellix.Pellix.socket"), sizeof(sockaddr_un::sun_path));
  const auto lock = heldLock(folder);
  ASSERT_TRUE(lock);
  serve(*lock);
  std::string error;
  auto launch = InstanceLock::open(searchUnder(root_, folder.c_str()), error);
  ASSERT_TRUE(launch);
  EXPECT_EQ(exchange(*launch, host::encodeHandOver(host::handOverOf({host::HandOverWork::Kind::kOpen, {}}))), "ACK");
  EXPECT_TRUE(std::filesystem::exists(folder + "/app.pellix.Pellix.socket"));
}

// A socket beside the lock that a process of another user listens on is not the instance. Another user is
// a child that gives up root after binding (tests run as root; elsewhere this is skipped).
TEST_F(HandOverSocketTest, ALaunchConnectsToNoProcessOfAnotherUser) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const std::string folder = root_ + "/run";
  const auto lock = heldLock(folder);
  ASSERT_TRUE(lock);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s/app.pellix.Pellix.socket", folder.c_str());
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || setresgid(65534, 65534, 65534) != 0 ||
        setresuid(65534, 65534, 65534) != 0 || listen(fd, 4) != 0 || write(ready[1], "x", 1) != 1) {
      _exit(1);
    }
    pause();
    _exit(0);
  }
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  EXPECT_FALSE(connectHandOverSocket(*lock));
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  close(ready[0]);
  close(ready[1]);
}

// Which folder the lock goes to, for each situation of the runtime folders and the home folder: every usable
// place is found whatever the launch's environment spells, and no place that another user controls is ever
// used. Another user is simulated with chown to another uid (tests run as root; elsewhere those rows are
// skipped). A group that holds only this user is the group `privateGroup`.
TEST_F(InstanceLockTest, EveryLaunchFindsTheSameFolderAndNoneThatAnotherUserControls) {
  enum class Place { kVariable, kLogin, kCache, kTemporary, kNone };
  const uid_t other = getuid() + 1;
  const gid_t privateGroup = getgid();
  const gid_t sharedGroup = getgid() + 1;
  const std::string variable = root_ + "/run";
  const std::string login = root_ + "/run-user/" + std::to_string(getuid());
  const std::string cache = root_ + "/.cache";
  const std::string missingHome = root_ + "/no-such-home";
  const std::string temporary = root_ + "/tmp";
  const std::string temporaryFolder = temporary + "/pellix-" + std::to_string(getuid());
  const auto folder = [](const std::string& path, mode_t mode) {
    std::filesystem::create_directories(path);
    chmod(path.c_str(), mode);
  };
  const auto owned = [](const std::string& path, uid_t user, gid_t group) {
    return lchown(path.c_str(), user, group) == 0;
  };
  const auto link = [](const std::string& target, const std::string& path) {
    std::filesystem::create_directory_symlink(target, path);
  };
  const auto file = [](const std::string& path) { std::ofstream(path) << ""; };
  const std::string lockName = "/app.pellix.Pellix.lock";
  struct Row {
    const char* situation;
    std::optional<std::string> runtimeVariable;
    std::function<bool()> setUp;  // false: the situation cannot be made here
    Place place;
    bool homeMissing = false;
  };
  const std::vector<Row> rows = {
      // The runtime folders.
      {"the variable names the login's own folder", login, [&] { return folder(login, 0700), true; }, Place::kLogin},
      {"the variable names another private folder of the user", variable,
       [&] { return folder(variable, 0700), folder(login, 0700), true; }, Place::kVariable},
      {"no variable: the login's own folder", std::nullopt, [&] { return folder(login, 0700), true; }, Place::kLogin},
      {"a relative variable: the login's own folder", "run-user/" + std::to_string(getuid()),
       [&] { return folder(login, 0700), true; }, Place::kLogin},
      {"a variable that others can enter: the login's own folder", variable,
       [&] { return folder(variable, 0755), folder(login, 0700), true; }, Place::kLogin},
      {"a variable of a folder that does not exist: the login's own folder", variable,
       [&] { return folder(login, 0700), true; }, Place::kLogin},
      {"a variable that is a link to the login's folder", variable,
       [&] { return folder(login, 0700), link(login, variable), true; }, Place::kLogin},
      {"a variable with a trailing slash and a '..'", login + "/../" + std::to_string(getuid()) + "/",
       [&] { return folder(login, 0700), true; }, Place::kLogin},
      {"a variable of another user's folder: the login's own folder", variable,
       [&] { return folder(variable, 0700), folder(login, 0700), owned(variable, other, getgid()); }, Place::kLogin},
      {"a login folder of another user", std::nullopt,
       [&] { return folder(login, 0700), owned(login, other, getgid()); }, Place::kCache},
      {"a login folder that others can enter", std::nullopt, [&] { return folder(login, 0755), true; }, Place::kCache},
      {"a runtime folder shared with another user who holds the lock file", variable,
       [&] { return folder(variable, 01777), file(variable + lockName), owned(variable + lockName, other, getgid()); },
       Place::kCache},
      {"another user's lock file in the own runtime folder", variable,
       [&] { return folder(variable, 0700), file(variable + lockName), owned(variable + lockName, other, getgid()); },
       Place::kCache},
      // The cache folder.
      {"no runtime folder: the cache folder is made", std::nullopt, [] { return true; }, Place::kCache},
      {"a cache folder that others can read: its own folder is still private", std::nullopt,
       [&] { return folder(cache, 0755), true; }, Place::kCache},
      {"the cache folder is the user's link to a folder of the user", std::nullopt,
       [&] { return folder(root_ + "/elsewhere", 0700), link(root_ + "/elsewhere", cache), true; }, Place::kCache},
      {"a pellix folder that others can enter is made private", std::nullopt,
       [&] { return folder(cache + "/pellix", 0755), true; }, Place::kCache},
      {"a home folder that the user's private group can write to", std::nullopt,
       [&] { return chmod(root_.c_str(), 0770), owned(root_, getuid(), privateGroup); }, Place::kCache},
      {"a cache folder that the user's private group can write to", std::nullopt,
       [&] { return folder(cache, 0775), owned(cache, getuid(), privateGroup); }, Place::kCache},
      {"a home folder that a shared group can write to", std::nullopt,
       [&] { return chmod(root_.c_str(), 0770), owned(root_, getuid(), sharedGroup); }, Place::kNone},
      {"a home folder that another user can write to", std::nullopt, [&] { return chmod(root_.c_str(), 0777), true; },
       Place::kNone},
      {"another user made the pellix folder first", std::nullopt,
       [&] { return folder(cache + "/pellix", 0700), owned(cache + "/pellix", other, getgid()); }, Place::kNone},
      {"another user made the cache folder first", std::nullopt,
       [&] { return folder(cache, 0700), owned(cache, other, getgid()); }, Place::kNone},
      {"a cache folder open to everybody", std::nullopt, [&] { return folder(cache, 0777), true; }, Place::kNone},
      {"a pellix folder that others can write to", std::nullopt, [&] { return folder(cache + "/pellix", 0777), true; },
       Place::kNone},
      {"the cache folder is another user's link", std::nullopt,
       [&] {
         folder(root_ + "/elsewhere", 0700);
         link(root_ + "/elsewhere", cache);
         return owned(cache, other, getgid());
       },
       Place::kNone},
      {"the cache folder is a link to another user's folder", std::nullopt,
       [&] {
         folder(root_ + "/elsewhere", 0700);
         link(root_ + "/elsewhere", cache);
         return owned(root_ + "/elsewhere", other, getgid());
       },
       Place::kNone},
      {"a link in place of the lock file", std::nullopt,
       [&] {
         folder(cache + "/pellix", 0700);
         std::filesystem::create_symlink(root_ + "/target", cache + "/pellix" + lockName);
         return true;
       },
       Place::kNone},
      // No home folder.
      {"no home folder: a private folder in the temporary folder", std::nullopt,
       [&] { return folder(temporary, 01777), owned(temporary, 0, getgid()) || getuid() != 0; }, Place::kTemporary,
       true},
      {"no home folder, and another user made the temporary folder first", std::nullopt,
       [&] { return folder(temporary, 01777), folder(temporaryFolder, 0700), owned(temporaryFolder, other, getgid()); },
       Place::kNone, true},
      {"no home folder, and a link in place of the temporary folder", std::nullopt,
       [&] {
         folder(temporary, 01777);
         folder(root_ + "/elsewhere", 0700);
         link(root_ + "/elsewhere", temporaryFolder);
         return true;
       },
       Place::kNone, true},
      {"no home folder, and a temporary folder whose entries anybody can replace", std::nullopt,
       [&] { return folder(temporary, 0777), true; }, Place::kNone, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.situation);
    for (const auto& entry : std::filesystem::directory_iterator(root_)) std::filesystem::remove_all(entry.path());
    chmod(root_.c_str(), 0700);
    if (chown(root_.c_str(), getuid(), getgid()) != 0) continue;
    if (!row.setUp()) continue;  // only root can give a file away
    LockFolderSearch search = searchUnder(root_, row.runtimeVariable ? row.runtimeVariable->c_str() : nullptr);
    search.groupIsPrivate = [&](gid_t group) { return group == privateGroup; };
    if (row.homeMissing) search.home = missingHome;
    // A relative variable is relative to the folder this launch runs in: here the home folder.
    const std::filesystem::path workingFolder = std::filesystem::current_path();
    std::filesystem::current_path(root_);
    std::string error;
    const auto lock = InstanceLock::open(search, error);
    std::filesystem::current_path(workingFolder);
    if (row.place == Place::kNone) {
      EXPECT_EQ(lock, nullptr) << lock->path();
      EXPECT_NE(error.find(" " + root_), std::string::npos) << error;
      EXPECT_FALSE(std::filesystem::exists(root_ + "/elsewhere" + lockName));
      EXPECT_FALSE(std::filesystem::exists(root_ + "/target"));
      continue;
    }
    ASSERT_TRUE(lock) << error;
    const std::string expected = row.place == Place::kVariable ? variable
                                 : row.place == Place::kLogin  ? login
                                 : row.place == Place::kCache  ? fallback()
                                                               : temporaryFolder;
    EXPECT_EQ(lock->folderPath(), std::filesystem::canonical(expected).string());
    EXPECT_EQ(lock->path(), lock->folderPath() + lockName);
    EXPECT_TRUE(lock->tryAcquire());
    struct stat status = {};
    ASSERT_EQ(stat(lock->folderPath().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u);
    EXPECT_EQ(status.st_uid, getuid());
  }
}

// The user database is read for the home folder only when no runtime folder serves: a launch in the
// login's runtime folder starts its server without that lookup.
TEST_F(InstanceLockTest, TheHomeFolderIsLookedUpOnlyWhenNoRuntimeFolderServes) {
  const std::string runtime = root_ + "/runtime";
  std::filesystem::create_directories(runtime);
  chmod(runtime.c_str(), 0700);
  for (const bool runtimeUsable : {true, false}) {
    SCOPED_TRACE(runtimeUsable ? "a usable runtime folder" : "no runtime folder");
    LockFolderSearch search = searchUnder(root_, runtimeUsable ? runtime.c_str() : nullptr);
    search.home.clear();
    int lookups = 0;
    search.findHome = [&] {
      ++lookups;
      return root_;
    };
    std::string error;
    const auto lock = InstanceLock::open(search, error);
    ASSERT_TRUE(lock) << error;
    EXPECT_EQ(lookups, runtimeUsable ? 0 : 1);
    EXPECT_EQ(lock->folderPath(), std::filesystem::canonical(runtimeUsable ? runtime : fallback()).string());
  }
}

// Launches of one user whose environments differ all meet the instance that runs in the login's runtime
// folder: its lock is held, by the same file, for each of them.
TEST_F(InstanceLockTest, LaunchesWithDifferentRuntimeVariablesMeetTheLoginsInstance) {
  const std::string login = root_ + "/run-user/" + std::to_string(getuid());
  std::filesystem::create_directories(login);
  chmod(login.c_str(), 0700);
  std::filesystem::create_directories(root_ + "/open");
  chmod((root_ + "/open").c_str(), 0755);
  std::filesystem::create_directory_symlink(login, root_ + "/link");
  std::string error;
  const auto instance = InstanceLock::open(searchUnder(root_, login.c_str()), error);
  ASSERT_TRUE(instance) << error;
  ASSERT_TRUE(instance->tryAcquire());
  const std::vector<std::optional<std::string>> variables = {std::nullopt,
                                                             "",
                                                             "relative/folder",
                                                             root_ + "/open",
                                                             root_ + "/link",
                                                             login + "/",
                                                             login + "/../" + std::to_string(getuid()),
                                                             root_ + "/missing"};
  for (const std::optional<std::string>& variable : variables) {
    SCOPED_TRACE(variable.value_or("(unset)"));
    const auto launch = InstanceLock::open(searchUnder(root_, variable ? variable->c_str() : nullptr), error);
    ASSERT_TRUE(launch) << error;
    EXPECT_EQ(launch->path(), instance->path());
    // The same file: a lock that this process holds through another description of it is not free.
    EXPECT_FALSE(launch->tryAcquire());
  }
}

TEST(CommandLineTest, ReadsRequestsAndLinksInOrder) {
  using Request = CommandLine::Request;
  struct Case {
    std::vector<std::string> arguments;
    Request request;
    std::vector<std::string> links;
  };
  const Case cases[] = {
      {{}, Request::kStart, {}},
      {{"pellix://a", "quorvane://b", "pellix://c"}, Request::kStart, {"pellix://a", "quorvane://b", "pellix://c"}},
      {{"--", "pellix://a"}, Request::kStart, {"pellix://a"}},
      {{"--open"}, Request::kOpenAction, {}},
      {{"--quit"}, Request::kQuitAction, {}},
      {{"--help"}, Request::kHelp, {}},
      {{"-h"}, Request::kHelp, {}},
      {{"--version"}, Request::kVersion, {}},
      {{"--help", "not a uri"}, Request::kHelp, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    const CommandLine command = parseCommandLine(c.arguments);
    EXPECT_EQ(command.request, c.request) << command.text;
    EXPECT_EQ(command.links, c.links);
    EXPECT_FALSE(command.service);
  }
  EXPECT_TRUE(parseCommandLine({"--gapplication-service"}).service);
}

TEST(CommandLineTest, RefusesTheWholeCallForAnyBadArgument) {
  const std::vector<std::vector<std::string>> cases = {
      {"--bogus"},
      {"-x"},
      {"not a uri"},
      {"pellix://ok", "plainword"},
      {"pellix://ok", "--", "-x"},
      {"-"},
      {"pellix://x y"},
      {"--open", "--quit"},
      {"--quit", "pellix://x"},
      {"--open", "pellix://x"},
      {"--gapplication-service", "pellix://x"},
      {"--=pellix://x"},  // GOption would hand "pellix://x" on as a remaining argument
      {"--quit=now"},     // GOption would take these as the flag and drop the value
      {"--open=1"},
      {"--help=x"},
      {"--version=2"},
      {"--gapplication-service=yes"},
  };
  for (const auto& arguments : cases) {
    SCOPED_TRACE(testing::PrintToString(arguments));
    const CommandLine command = parseCommandLine(arguments);
    EXPECT_EQ(command.request, CommandLine::Request::kRefused);
    EXPECT_TRUE(command.links.empty());
    EXPECT_EQ(command.text.rfind("pellix: ", 0), 0u) << command.text;
  }
  EXPECT_NE(parseCommandLine({"plainword"}).text.find("'plainword' is not a link"), std::string::npos);
}

TEST(CommandLineTest, HelpNamesTheDesktopActions) {
  const std::string help = parseCommandLine({"--help"}).text;
  EXPECT_NE(help.find("--open"), std::string::npos);
  EXPECT_NE(help.find("--quit"), std::string::npos);
  EXPECT_EQ(help.find("gapplication-service"), std::string::npos);
}

// Schemes are compared in ASCII whatever the user's locale: in a single-byte Turkish locale the C library
// lowers 'I' to a dotless i, which made "PELLIX:" no Pellix link.
TEST(CommandLineTest, SchemesIgnoreCaseInASingleByteTurkishLocale) {
  if (std::system("command -v localedef >/dev/null 2>&1") != 0 ||
      !std::filesystem::exists("/usr/share/i18n/locales/tr_TR")) {
    GTEST_SKIP() << "no localedef or Turkish locale source (Debian's locales package)";
  }
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("pellix-locale-" + std::to_string(getpid()));
  const std::string make = "localedef -i tr_TR -f ISO-8859-9 '" + folder.string() + "/tr_TR.ISO-8859-9' 2>/dev/null";
  std::filesystem::create_directories(folder);
  const int made = std::system(make.c_str());
  const char* previousPath = std::getenv("LOCPATH");
  const std::string restorePath = previousPath != nullptr ? previousPath : "";
  setenv("LOCPATH", folder.c_str(), 1);
  const std::string previous = std::setlocale(LC_CTYPE, nullptr);
  const bool turkish = made == 0 && std::setlocale(LC_CTYPE, "tr_TR.ISO-8859-9") != nullptr;
  const bool dotless = turkish && std::tolower('I') != 'i';
  const CommandLine command = parseCommandLine({"PELLIX://Item/I"});
  const Url link = *Url::parse("PELLIX://Item/I");
  const std::string label = linkLabel(link);
  std::setlocale(LC_CTYPE, previous.c_str());
  if (previousPath != nullptr)
    setenv("LOCPATH", restorePath.c_str(), 1);
  else
    unsetenv("LOCPATH");
  std::filesystem::remove_all(folder);
  if (!dotless) GTEST_SKIP() << "the Turkish locale could not be made here";
  EXPECT_EQ(command.request, CommandLine::Request::kStart) << command.text;
  EXPECT_EQ(label.rfind("pellix:", 0), 0u) << label;
}

}  // namespace
}  // namespace pellix::host::linux_host

namespace pellix::host::linux_host {
namespace {

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeFile(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// The process's default browser is a script in private XDG folders that writes its process id and one
// variable of its environment to a file, then stays. GIO reads the XDG variables once, at its first
// look-up, so this process makes no other look-up before.
TEST(BrowserLauncherTest, ReportsTheProgramItStartedWhichLeadsItsOwnSessionWithTheContextsEnvironment) {
  char* made = g_dir_make_tmp("pellix-browser-XXXXXX", nullptr);
  ASSERT_NE(made, nullptr);
  const std::filesystem::path root(made);
  g_free(made);
  const std::filesystem::path record = root / "record";
  const std::filesystem::path browser = root / "browser";
  writeFile(browser, "#!/bin/sh\nprintf '%s %s' \"$$\" \"$PELLIX_TEST_VALUE\" > \"$0.tmp\"\nmv \"$0.tmp\" \"" +
                         record.string() + "\"\nexec sleep 600\n");
  std::filesystem::permissions(browser, std::filesystem::perms::owner_all);
  writeFile(root / "data" / "applications" / "browser.desktop",
            "[Desktop Entry]\nType=Application\nName=Browser\nExec=" + browser.string() +
                " %u\nMimeType=x-scheme-handler/http;\n");
  writeFile(root / "config" / "mimeapps.list", "[Default Applications]\nx-scheme-handler/http=browser.desktop\n");
  g_setenv("XDG_DATA_HOME", (root / "data").c_str(), TRUE);
  g_setenv("XDG_CONFIG_HOME", (root / "config").c_str(), TRUE);
  g_setenv("XDG_DATA_DIRS", (root / "none").c_str(), TRUE);
  g_setenv("XDG_CONFIG_DIRS", (root / "none").c_str(), TRUE);

  GAppLaunchContext* context = g_app_launch_context_new();
  g_app_launch_context_setenv(context, "PELLIX_TEST_VALUE", "from-the-context");
  // No handler at all: nothing is started.
  bool opened = true;
  EXPECT_EQ(openUriInOwnSession("pellix-test-no-handler://x", context, &opened), std::nullopt);
  EXPECT_FALSE(opened) << "a launch without a handler reported as opened";
  const std::optional<pid_t> launched = openUriInOwnSession("http://127.0.0.1:9/", context, &opened);
  EXPECT_TRUE(opened);
  g_object_unref(context);
  ASSERT_TRUE(launched.has_value());

  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!std::filesystem::exists(record) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(readFile(record), std::to_string(*launched) + " from-the-context");
  EXPECT_EQ(getsid(*launched), *launched);
  EXPECT_EQ(getpgid(*launched), *launched);
  EXPECT_NE(getsid(*launched), getsid(0));
  // Started directly (a subreaper shell would be handed the program anyway), and reaped by a child watch
  // on the default main context once it ends: no zombie is left behind.
  std::string stat = readFile("/proc/" + std::to_string(*launched) + "/stat");
  stat = stat.substr(stat.rfind(')') + 4);
  EXPECT_EQ(std::stol(stat), static_cast<long>(getpid()));
  kill(*launched, SIGKILL);
  const std::string proc = "/proc/" + std::to_string(*launched);
  EXPECT_TRUE(iterateContextUntil(
      nullptr, [&] { return !std::filesystem::exists(proc); }, 20s, 10ms))
      << "the ended program was not reaped";
  std::filesystem::remove_all(root);
}

// The Exec lines the launch starts itself, and the ones it leaves to GLib (nothing).
TEST(BrowserLauncherTest, ExpandsTheFieldCodesOfAnExecLine) {
  using Args = std::vector<std::string>;
  struct Case {
    const char* exec;
    const char* icon;
    std::optional<Args> expected;
  };
  const std::string uri = "http://127.0.0.1:8080/a?b=c&d=%20";
  const Case cases[] = {
      {"browser %u", "", Args{"browser", uri}},
      {"/opt/b/browser --new-window %U", "", Args{"/opt/b/browser", "--new-window", uri}},
      {"'my browser' \"--flag=a b\" %u", "", Args{"my browser", "--flag=a b", uri}},
      {"browser --url=%u", "", Args{"browser", "--url=" + uri}},
      {"browser %i %u", "web", Args{"browser", "--icon", "web", uri}},
      {"browser %i %u", "", Args{"browser", uri}},
      {"browser --name %c --from %k %u", "", Args{"browser", "--name", "Browser", "--from", "/x/b.desktop", uri}},
      {"browser 100%% %d %m %u", "", Args{"browser", "100%", uri}},
      {"browser %f", "", std::nullopt},            // wants a local file path
      {"browser %F %u", "", std::nullopt},         // the same
      {"browser", "", std::nullopt},               // takes no URI
      {"browser 'unclosed %u", "", std::nullopt},  // cannot be split
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pellix::host::linux_host::expandExecLine(c.exec, uri, c.icon, "Browser", "/x/b.desktop"), c.expected)
        << c.exec;
  }
}

}  // namespace
}  // namespace pellix::host::linux_host

namespace pellix::host::linux_host {
namespace {

enum class Output { kPipe, kSocket, kTerminal, kFile };

std::string outputName(const ::testing::TestParamInfo<Output>& info) {
  switch (info.param) {
    case Output::kPipe:
      return "Pipe";
    case Output::kSocket:
      return "Socket";
    case Output::kTerminal:
      return "Terminal";
    case Output::kFile:
      return "File";
  }
  return "";
}

void setNonBlocking(int fd, bool on) {
  const int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK);
}

// Everything `fd` (non-blocking) holds now.
std::string readAvailable(int fd) {
  std::string data;
  char buffer[65536];
  for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;) data.append(buffer, static_cast<std::size_t>(got));
  return data;
}

// The console writes to `output_` in each kind of output that a program's standard output can be; the test
// reads what arrived from `reader_`, and the notes from a pipe of their own. The output's own description
// stays blocking, as standard output is: a console that wrote to it plainly would hang the test.
class LinuxConsoleTest : public ::testing::TestWithParam<Output> {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(pipe2(notes_, O_CLOEXEC | O_NONBLOCK), 0);
    switch (GetParam()) {
      case Output::kPipe:
        ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
        reader_ = fds[0];
        output_ = fds[1];
        break;
      case Output::kSocket:
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        output_ = fds[0];
        reader_ = fds[1];
        break;
      case Output::kTerminal: {
        ASSERT_EQ(openpty(&reader_, &output_, nullptr, nullptr, nullptr), 0);
        termios settings{};
        tcgetattr(output_, &settings);
        cfmakeraw(&settings);  // the bytes as written, without CR before LF
        tcsetattr(output_, TCSANOW, &settings);
        break;
      }
      case Output::kFile: {
        char path[] = "/tmp/pellix-console-XXXXXX";
        output_ = mkstemp(path);
        ASSERT_NE(output_, -1);
        reader_ = open(path, O_RDONLY | O_CLOEXEC);
        unlink(path);
        break;
      }
    }
    setNonBlocking(reader_, true);
  }

  void TearDown() override {
    stopReading();
    noteLog_.reset();
    for (const int fd : {output_, reader_, notes_[0], notes_[1]}) {
      if (fd != -1) close(fd);
    }
    g_main_context_unref(context_);
  }

  // The console's notes go to an error log on the notes pipe, or, with `notesFd`, on that output.
  std::unique_ptr<LinuxConsole> makeConsole(std::chrono::milliseconds dropAfter = LinuxConsole::kDefaultDropAfter,
                                            int notesFd = -1) {
    if (!noteLog_) {
      noteLog_ =
          std::make_unique<LinuxErrorLog>(notesFd < 0 ? notes_[1] : notesFd, LinuxErrorLog::kDefaultBound, context_);
    }
    return std::make_unique<LinuxConsole>(*noteLog_, output_, dropAfter, context_);
  }

  // Makes the output take no more: a pipe or socket is filled, a terminal stopped as by Ctrl-S (a file
  // always takes more). Returns the bytes written to fill it.
  std::size_t block() {
    if (GetParam() == Output::kFile) return 0;
    if (GetParam() == Output::kTerminal) {
      tcflow(output_, TCOOFF);
      return 0;
    }
    setNonBlocking(output_, true);
    const std::string filling(4096, 'f');
    std::size_t filled = 0;
    for (ssize_t written; (written = write(output_, filling.data(), filling.size())) > 0;) {
      filled += static_cast<std::size_t>(written);
    }
    setNonBlocking(output_, false);
    return filled;
  }

  // A filled output takes more as it is read; a stopped terminal must be started again.
  void unblock() {
    if (GetParam() == Output::kTerminal) tcflow(output_, TCOON);
  }

  // Reads until `size` bytes have arrived or nothing arrives for the bound.
  std::string readAtLeast(std::size_t size) {
    std::string data;
    while (data.size() < size) {
      pollfd readable{.fd = reader_, .events = POLLIN, .revents = 0};
      if (poll(&readable, 1, 20'000) != 1) break;
      data += readAvailable(reader_);
    }
    return data;
  }

  // From now on, a watch on the main context reads whatever arrives into `received_`.
  void startReading() {
    unblock();
    reading_ = attachSource(g_unix_fd_source_new(reader_, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR)),
                            G_SOURCE_FUNC(+[](gint fd, GIOCondition, gpointer received) {
                              static_cast<std::string*>(received)->append(readAvailable(fd));
                              return G_SOURCE_CONTINUE;
                            }),
                            &received_, context_);
  }

  void stopReading() { reading_.reset(); }

  template <typename Predicate>
  void iterateUntil(Predicate done) {
    ASSERT_TRUE(iterateContextUntil(context_, done, 20s)) << "the condition did not come true";
  }

  std::string notes() { return readAvailable(notes_[0]); }

  GMainContext* context_ = g_main_context_new();
  int output_ = -1;
  int reader_ = -1;
  int notes_[2] = {-1, -1};
  std::unique_ptr<LinuxErrorLog> noteLog_;
  GUniquePtr<GSource> reading_;
  std::string received_;
};

TEST_P(LinuxConsoleTest, LinesTheOutputCannotTakeNowArriveWholeAndInOrderOnceItIsRead) {
  const std::size_t filled = block();
  const auto console = makeConsole();
  // Longer than a pipe holds: written in many parts.
  const std::string longLine(200'000, 'l');
  console->writeLine("Pellix listening on http://127.0.0.1:4321");
  console->writeLine(longLine);
  EXPECT_EQ(console->hasPendingText(), GetParam() != Output::kFile);

  startReading();
  const std::string expected =
      std::string(filled, 'f') + "Pellix listening on http://127.0.0.1:4321\n" + longLine + "\n";
  iterateUntil([&] { return !console->hasPendingText() && received_.size() >= expected.size(); });
  EXPECT_TRUE(received_ == expected) << received_.size() << " bytes instead of " << expected.size();
  EXPECT_EQ(notes(), "");
}

// The outputs that can stop taking text (a file always takes more).
using BlockingLinuxConsoleTest = LinuxConsoleTest;

TEST_P(BlockingLinuxConsoleTest, ALineNobodyReadsIsDroppedAfterTheBoundWithANote) {
  const std::size_t filled = block();
  const auto console = makeConsole(std::chrono::milliseconds(50));
  console->writeLine("Pellix listening on http://127.0.0.1:4321");
  iterateUntil([&] { return !console->hasPendingText(); });
  EXPECT_EQ(notes(), "pellix: standard output is not being read; dropped: Pellix listening on http://127.0.0.1:4321\n");
  // Read now, the output holds only what was there before.
  startReading();
  iterateUntil([&] { return received_.size() >= filled; });
  iteratePending(context_);
  EXPECT_EQ(received_, std::string(filled, 'f'));
}

TEST_P(BlockingLinuxConsoleTest, AtTheEndAPendingLineGetsOneLastTryElseANote) {
  for (const bool readBeforeTheEnd : {true, false}) {
    SCOPED_TRACE(readBeforeTheEnd ? "read before the end" : "never read");
    const std::size_t filled = block();
    auto console = makeConsole();
    console->writeLine("Pellix listening on http://127.0.0.1:4321");
    ASSERT_TRUE(console->hasPendingText());
    // Only the test's reads happen here: the console's context is not iterated.
    std::string received;
    if (readBeforeTheEnd) {
      unblock();
      received = readAtLeast(filled);
      ASSERT_EQ(received.size(), filled);
    }
    console.reset();
    if (readBeforeTheEnd) {
      received += readAtLeast(sizeof "Pellix listening on http://127.0.0.1:4321\n" - 1);
      EXPECT_EQ(received, std::string(filled, 'f') + "Pellix listening on http://127.0.0.1:4321\n");
      EXPECT_EQ(notes(), "");
    } else {
      EXPECT_EQ(notes(),
                "pellix: standard output is not being read; dropped: Pellix listening on http://127.0.0.1:4321\n");
      unblock();
      EXPECT_EQ(readAtLeast(filled), std::string(filled, 'f'));
    }
  }
}

// Standard output and standard error on one output that takes nothing (a terminal stopped with Ctrl-S, a
// full pipe): the note about the dropped line waits in the error log like any line, so neither the drop nor
// the console's end waits for a reader, and the note arrives once the output is read.
TEST_P(BlockingLinuxConsoleTest, TheNoteOfADroppedLineNeverWaitsEither) {
  const std::size_t filled = block();
  auto console = makeConsole(std::chrono::milliseconds(50), output_);
  console->writeLine("Pellix listening on http://127.0.0.1:4321");
  iterateUntil([&] { return !console->hasPendingText(); });
  EXPECT_TRUE(noteLog_->hasPendingText());
  console->writeLine("a second line");
  console.reset();
  EXPECT_TRUE(noteLog_->hasPendingText());
  startReading();
  const std::string notes =
      "pellix: standard output is not being read; dropped: Pellix listening on "
      "http://127.0.0.1:4321\npellix: standard output is not being read; dropped: a second "
      "line\n";
  iterateUntil([&] { return !noteLog_->hasPendingText() && received_.size() >= filled + notes.size(); });
  // A terminal puts a carriage return before each line feed.
  std::string text = received_.substr(filled);
  text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
  EXPECT_EQ(text, notes);
}

// Standard error on an output nobody reads: writing never waits, whether the output's shared description
// blocks (as it does by default) or not (as after a Node.js server made it non-blocking), and nothing is
// lost in silence: the lines that did not fit are counted, and the count arrives once the output is read.
TEST_P(BlockingLinuxConsoleTest, StandardErrorNeverWaitsAndCountsWhatItDropped) {
  constexpr std::size_t kBound = 4096;
  constexpr int kLines = 3000;
  for (const bool sharedNonBlocking : {false, true}) {
    SCOPED_TRACE(sharedNonBlocking ? "shared description non-blocking" : "shared description blocking");
    received_.clear();
    const std::size_t filled = block();
    if (sharedNonBlocking) setNonBlocking(output_, true);
    std::vector<std::string> sent;
    {
      LinuxErrorLog errors(output_, kBound, context_);
      for (int i = 0; i < kLines; ++i) {
        sent.push_back("pellix: the link request to pellix://host" + std::to_string(i) + " failed");
        errors.writeLine(sent.back());
      }
      EXPECT_TRUE(errors.hasPendingText());
      startReading();
      iterateUntil([&] { return !errors.hasPendingText(); });
    }
    iterateUntil([&] { return received_.size() > filled && received_.back() == '\n'; });
    iteratePending(context_);
    stopReading();
    setNonBlocking(output_, false);
    ASSERT_EQ(received_.substr(0, filled), std::string(filled, 'f'));
    std::istringstream text(received_.substr(filled));
    std::vector<std::string> lines;
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    ASSERT_GE(lines.size(), 2u);
    const std::size_t kept = lines.size() - 1;
    EXPECT_LT(kept, static_cast<std::size_t>(kLines));
    EXPECT_TRUE(std::equal(lines.begin(), lines.end() - 1, sent.begin())) << "lines lost, cut or out of order";
    EXPECT_EQ(lines.back(),
              "pellix: standard error was not being read; dropped " + std::to_string(kLines - kept) + " lines");
  }
}

// Ends the test program with `what` when it is not disarmed within the bound: what it guards would wait
// for ever.
class Watchdog {
 public:
  explicit Watchdog(std::string what)
      : what_(std::move(what)), thread_([this] {
          std::unique_lock<std::mutex> guard(mutex_);
          if (!disarmed_.wait_for(guard, 20s, [this] { return done_; })) {
            std::printf("%s\n", what_.c_str());
            std::fflush(stdout);
            std::_Exit(1);
          }
        }) {}
  ~Watchdog() {
    {
      const std::lock_guard<std::mutex> guard(mutex_);
      done_ = true;
    }
    disarmed_.notify_all();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  std::string what_;
  std::mutex mutex_;
  std::condition_variable disarmed_;
  bool done_ = false;
  std::thread thread_;
};

// GLib's messages, from the main thread and from others, and g_printerr, when standard error is a terminal
// stopped with Ctrl-S as a user stops it (the byte 0x13 typed on it): none waits, and all arrive in order
// once it runs again. GLib's own writer would block in write(2) here.
TEST(GLibLogRouteTest, GLibsMessagesNeverWaitForAStoppedTerminal) {
  int master = -1;
  int terminal = -1;
  ASSERT_EQ(openpty(&master, &terminal, nullptr, nullptr, nullptr), 0);
  setNonBlocking(master, true);
  termios settings{};
  tcgetattr(terminal, &settings);
  settings.c_iflag |= IXON;
  settings.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  tcsetattr(terminal, TCSANOW, &settings);
  ASSERT_EQ(write(master, "\x13", 1), 1);
  // The terminal handles what is typed on it a moment later; stopped, it has no room for output.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  pollfd room{.fd = terminal, .events = POLLOUT, .revents = 0};
  while (poll(&room, 1, 0) == 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(poll(&room, 1, 0), 0) << "the terminal did not stop";

  const int standardError = dup(2);
  ASSERT_GE(standardError, 0);
  ASSERT_EQ(dup2(terminal, 2), 2);
  GMainContext* context = g_main_context_new();
  std::string received;
  {
    LinuxErrorLog errors(2, LinuxErrorLog::kDefaultBound, context);
    GLibLogRoute route(errors, context);
    {
      const Watchdog watchdog("GLib's messages waited for the stopped terminal");
      g_warning("a warning on the main thread");
      std::thread([] { g_log("Gtk", G_LOG_LEVEL_CRITICAL, "a critical message on another thread"); }).join();
      g_printerr("printed on standard error\n");
      g_debug("a debug message nobody asked for");
      errors.writeLine("pellix: a line of its own");
      EXPECT_TRUE(iterateContextUntil(
          context, [&] { return errors.hasPendingText(); }, 20s));
    }
    EXPECT_EQ(write(master, "\x11", 1), 1);  // Ctrl-Q: the terminal runs again
    EXPECT_TRUE(iterateContextUntil(
        context,
        [&] {
          received += readAvailable(master);
          return !errors.hasPendingText() && received.find("a line of its own\n") != std::string::npos;
        },
        20s))
        << received;
  }
  dup2(standardError, 2);
  close(standardError);
  g_main_context_unref(context);
  close(master);
  close(terminal);
  std::vector<std::string> lines;
  std::istringstream text(received);
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 4U) << received;
  EXPECT_NE(lines[0].find("WARNING **: "), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(": a warning on the main thread"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("Gtk-CRITICAL **: "), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find(": a critical message on another thread"), std::string::npos) << lines[1];
  EXPECT_EQ(lines[2], "printed on standard error");
  EXPECT_EQ(lines[3], "pellix: a line of its own");
}

INSTANTIATE_TEST_SUITE_P(Outputs, LinuxConsoleTest,
                         ::testing::Values(Output::kPipe, Output::kSocket, Output::kTerminal, Output::kFile),
                         outputName);
INSTANTIATE_TEST_SUITE_P(Outputs, BlockingLinuxConsoleTest,
                         ::testing::Values(Output::kPipe, Output::kSocket, Output::kTerminal), outputName);

}  // namespace
}  // namespace pellix::host::linux_host

namespace pellix::host::linux_host {
namespace {

// What another launch or the desktop may put in a request's platform data, and the token taken from it.
TEST(ActivationTokenTest, TakesOnlyAStringOfSaneLengthAndPrefersTheActivationToken) {
  const std::string longest(kMaxActivationTokenLength, 'x');
  const struct {
    const char* name;
    std::string data;  // GVariant text of the a{sv}
    std::optional<std::string> token;
  } cases[] = {
      {"none", "@a{sv} {}", std::nullopt},
      {"activation token", "{'activation-token': <'t1'>}", "t1"},
      {"startup id alone", "{'desktop-startup-id': <'id_TIME1'>}", "id_TIME1"},
      {"both: the activation token wins", "{'desktop-startup-id': <'s'>, 'activation-token': <'a'>}", "a"},
      {"a token of another type is none", "{'activation-token': <42>}", std::nullopt},
      {"bytes are not a string", "{'activation-token': <b't1'>}", std::nullopt},
      {"a bad activation token falls back", "{'activation-token': <@as ['t']>, 'desktop-startup-id': <'s'>}", "s"},
      {"empty", "{'activation-token': <''>}", std::nullopt},
      {"a control character", "{'activation-token': <'t\\n1'>}", std::nullopt},
      {"the longest taken", "{'activation-token': <'" + longest + "'>}", longest},
      {"one longer is none", "{'activation-token': <'" + longest + "x'>}", std::nullopt},
      {"other keys are ignored", "{'cwd': <b'/tmp'>, 'activation-token': <'t'>}", "t"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GVariant* data = g_variant_parse(nullptr, c.data.c_str(), nullptr, nullptr, nullptr);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(activationTokenOf(data), c.token);
    g_variant_unref(data);
  }
  // Not a dictionary at all.
  GVariant* notData = g_variant_ref_sink(g_variant_new_string("activation-token"));
  EXPECT_EQ(activationTokenOf(notData), std::nullopt);
  g_variant_unref(notData);
}

TEST(ActivationTokenTest, WhatALaunchSendsIsWhatTheInstanceReads) {
  for (const std::optional<std::string>& token : {std::optional<std::string>("t1"), std::optional<std::string>()}) {
    GVariant* data = g_variant_ref_sink(platformDataWith(token));
    EXPECT_EQ(activationTokenOf(data), token);
    const char* startupId = nullptr;
    EXPECT_EQ(g_variant_lookup(data, "desktop-startup-id", "&s", &startupId) != FALSE, token.has_value());
    if (token) {
      EXPECT_STREQ(startupId, token->c_str());
    }
    g_variant_unref(data);
  }
}

// The variables are read once and gone afterwards, so that no program the shell starts inherits them.
TEST(ActivationTokenTest, TheLaunchTakesItsTokenOutOfTheEnvironment) {
  const struct {
    const char* activation;
    const char* startupId;
    std::optional<std::string> token;
  } cases[] = {
      {nullptr, nullptr, std::nullopt}, {"t1", nullptr, "t1"},        {nullptr, "id_TIME2", "id_TIME2"},
      {"t1", "id_TIME2", "t1"},         {"", "id_TIME2", "id_TIME2"}, {"bad\ttoken", nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.activation ? c.activation : "-") + " / " + (c.startupId ? c.startupId : "-"));
    if (c.activation) g_setenv("XDG_ACTIVATION_TOKEN", c.activation, TRUE);
    if (c.startupId) g_setenv("DESKTOP_STARTUP_ID", c.startupId, TRUE);
    EXPECT_EQ(takeActivationTokenFromEnvironment(), c.token);
    EXPECT_EQ(g_getenv("XDG_ACTIVATION_TOKEN"), nullptr);
    EXPECT_EQ(g_getenv("DESKTOP_STARTUP_ID"), nullptr);
  }
}

}  // namespace
}  // namespace pellix::host::linux_host

// As a quit begins, every inotify watch of the instances this process opened goes (the kernel then frees
// them in the background, not in the exit); the instances themselves stay open for their owners, with
// nothing left to watch. An instance handed down by the program that started this one (not close-on-exec,
// as everything that came through exec) keeps its watches: they are that program's.
TEST(FileWatchesTest, EveryWatchOfTheProcesssOwnInstancesIsRemovedAndTheInstancesStay) {
  const auto watchesOf = [](int fd) {
    std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
    int count = 0;
    for (std::string line; std::getline(info, line);) count += line.rfind("inotify wd:", 0) == 0 ? 1 : 0;
    return count;
  };
  const int first = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  const int second = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  const int inherited = inotify_init1(IN_NONBLOCK);
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  ASSERT_GE(inherited, 0);
  ASSERT_GE(inotify_add_watch(first, "/tmp", IN_CREATE), 0);
  ASSERT_GE(inotify_add_watch(first, "/", IN_CREATE), 0);
  ASSERT_GE(inotify_add_watch(second, "/tmp", IN_DELETE), 0);
  ASSERT_GE(inotify_add_watch(inherited, "/tmp", IN_CREATE), 0);
  ASSERT_EQ(watchesOf(first) + watchesOf(second), 3);

  EXPECT_GE(pellix::host::linux_host::removeFileWatches(), 3);
  EXPECT_EQ(watchesOf(first), 0);
  EXPECT_EQ(watchesOf(second), 0);
  EXPECT_EQ(watchesOf(inherited), 1);
  EXPECT_NE(fcntl(first, F_GETFD), -1) << "the instance is its owner's to close";
  EXPECT_EQ(pellix::host::linux_host::removeFileWatches(), 0);
  close(first);
  close(second);
  close(inherited);
}
