// The Linux process system against real processes: pipes read on the main loop, and the server child
// started from a Node.js test server (fixtures/test-server.js), driven by a GLib main loop here.
#include <fcntl.h>
#include <glib.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/linux/pipe.h"
#include "host/linux/process_registry.h"
#include "host/linux/process_system.h"
#include "host/linux/process_tree.h"
#include "tests/support/glib_iterate.h"

namespace {

using pellix::host::Bytes;
using pellix::host::ChildConfiguration;
using pellix::host::ChildProcess;
using pellix::host::Environment;
using pellix::host::FileHandle;
using pellix::host::Pipe;
using pellix::host::linux_host::LinuxFileHandle;
using pellix::host::linux_host::LinuxPipe;
using pellix::host::linux_host::LinuxProcessSystem;
using pellix::host::linux_host::ProcessRecord;
using pellix::host::linux_host::TreeRoots;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// The set of one signal.
sigset_t signalSet(int signal) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  return set;
}

// Blocks `signal` on the calling thread; returns the mask it had before.
sigset_t blockOnThisThread(int signal) {
  const sigset_t set = signalSet(signal);
  sigset_t before;
  pthread_sigmask(SIG_BLOCK, &set, &before);
  return before;
}

// Generous: these wait for real processes on a shared machine.
constexpr std::chrono::seconds kTimeout{20};
const std::string kBanner = "Quorvane Desktop running successfully on http://127.0.0.1:4567\n";

// Runs the default main context until `done` holds; false if the time-out passed first. A short tick lets it
// see conditions set on other threads and by other processes.
bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = kTimeout) {
  return pellix::test_support::iterateContextUntil(nullptr, done, timeout, std::chrono::milliseconds(5));
}

// Runs whatever the main context has ready now.
void runPending() { pellix::test_support::iteratePending(nullptr); }

// Waits on a plain condition without a main loop (for conditions set by other processes).
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = kTimeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

std::string readLink(const std::string& path) {
  std::error_code error;
  const fs::path target = fs::read_symlink(path, error);
  return error ? std::string() : target.string();
}

// Collects what a read end delivers, the way the shell's readability handler does: read, and at the
// end remove the handler from inside it.
class OutputCollector {
 public:
  void attach(FileHandle& handle) {
    handle.setReadabilityHandler([this](FileHandle& h) {
      Bytes chunk = h.availableData();
      std::lock_guard lock(mutex_);
      if (std::this_thread::get_id() != mainThread_) calledOffMainThread_ = true;
      if (ended_) ++callsAfterEnd_;
      if (chunk.empty()) {
        ended_ = true;
        h.setReadabilityHandler(nullptr);
        return;
      }
      data_.insert(data_.end(), chunk.begin(), chunk.end());
    });
  }
  std::string data() const {
    std::lock_guard lock(mutex_);
    return text(data_);
  }
  bool ended() const {
    std::lock_guard lock(mutex_);
    return ended_;
  }
  int callsAfterEnd() const {
    std::lock_guard lock(mutex_);
    return callsAfterEnd_;
  }
  bool calledOffMainThread() const {
    std::lock_guard lock(mutex_);
    return calledOffMainThread_;
  }

 private:
  mutable std::mutex mutex_;
  const std::thread::id mainThread_ = std::this_thread::get_id();
  Bytes data_;
  bool ended_ = false;
  int callsAfterEnd_ = 0;
  bool calledOffMainThread_ = false;
};

// What the test server reports about itself (PELLIX_TEST_DUMP).
struct ChildReport {
  int pid = 0;
  int ppid = 0;
  int pgid = 0;
  std::string cwd;
  std::vector<std::string> argv;
  std::vector<std::string> environ;
  std::map<int, std::string> fds;
};

std::optional<ChildReport> readReport(const fs::path& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  const nlohmann::json json = nlohmann::json::parse(in);
  ChildReport report;
  report.pid = json.at("pid");
  report.ppid = json.at("ppid");
  report.pgid = json.at("pgid");
  report.cwd = json.at("cwd");
  report.argv = json.at("argv").get<std::vector<std::string>>();
  report.environ = json.at("environ").get<std::vector<std::string>>();
  for (const auto& entry : json.at("fds")) report.fds[entry.at("fd").get<int>()] = entry.at("target");
  return report;
}

// True once the process has gone or is a zombie.
bool processEnded(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const std::size_t close = line.rfind(')');
  return close == std::string::npos || line.substr(close + 2, 1) == "Z";
}

class ProcessSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(PELLIX_TEST_NODE, X_OK) != 0) GTEST_SKIP() << "no Node.js at " PELLIX_TEST_NODE;
    char pattern[] = "/tmp/pellix-process-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    directory_ = fs::canonical(pattern);
    dumpFile_ = directory_ / "report.json";
    pidFile_ = directory_ / "pid";
  }

  void TearDown() override {
    // A child a failed test left behind must not outlive it.
    if (auto report = readReport(dumpFile_); report && !processEnded(report->pid)) kill(report->pid, SIGKILL);
    for (int pid : extraPids_) kill(pid, SIGKILL);
    if (std::ifstream in(pidFile_); in) {
      int pid = 0;
      if (in >> pid && pid > 0) kill(pid, SIGKILL);
    }
    if (!directory_.empty()) fs::remove_all(directory_);
  }

  // The test server in `mode`, reporting to dumpFile_, with the smallest environment that runs Node.js.
  ChildConfiguration configuration(const std::string& mode) {
    ChildConfiguration configuration;
    configuration.executable = PELLIX_TEST_NODE;
    configuration.arguments = {PELLIX_TEST_SERVER_SCRIPT};
    configuration.workingDirectory = directory_.string();
    configuration.environment = {{"PELLIX_TEST_MODE", mode}, {"PELLIX_TEST_DUMP", dumpFile_.string()}};
    configuration.standardInput = input_.get();
    configuration.standardOutput = output_.get();
    return configuration;
  }

  // Launches with the output collected and the termination recorded.
  bool launch(ChildConfiguration configuration) {
    collector_.attach(output_->fileHandleForReading());
    child_->configure(std::move(configuration));
    child_->setTerminationHandler([this] {
      ++terminations_;
      runningAtTermination_ = child_->isRunning();
      terminatedOnMainThread_ = std::this_thread::get_id() == mainThread_;
    });
    return child_->launch();
  }

  std::optional<ChildReport> waitForReport() {
    std::optional<ChildReport> report;
    waitFor([&] { return (report = readReport(dumpFile_)).has_value(); });
    return report;
  }

  // Declared before the pipes, so that it outlives the watch that calls its handler.
  OutputCollector collector_;
  pellix::host::linux_host::ProcessRegistry registry_;
  LinuxProcessSystem system_{Environment{{"HOME", "/nowhere"}}, registry_};
  std::unique_ptr<Pipe> input_ = system_.makePipe();
  std::unique_ptr<Pipe> output_ = system_.makePipe();
  std::unique_ptr<ChildProcess> child_ = system_.makeChildProcess();
  int terminations_ = 0;
  bool runningAtTermination_ = true;
  bool terminatedOnMainThread_ = false;
  const std::thread::id mainThread_ = std::this_thread::get_id();
  fs::path directory_;
  fs::path dumpFile_;
  fs::path pidFile_;  // a child that is not the test server notes its process id here
  std::vector<int> extraPids_;
};

TEST_F(ProcessSystemTest, EnvironmentIsTheStartupEnvironment) {
  EXPECT_EQ(system_.environment(), (Environment{{"HOME", "/nowhere"}}));
}

TEST_F(ProcessSystemTest, ChildGetsExactlyTheConfiguredEnvironmentDirectoryAndArguments) {
  const fs::path workingDirectory = directory_ / "app dir";
  fs::create_directory(workingDirectory);
  ChildConfiguration config = configuration("wait");
  config.workingDirectory = workingDirectory.string();
  // The mode is the first argument after the script; the rest are only reported back.
  config.arguments = {PELLIX_TEST_SERVER_SCRIPT, "exit", "two words", "", "ünïcödé", "--flag=x"};
  config.environment["EMPTY"] = "";
  config.environment["WITH_EQUALS"] = "a=b=c";
  config.environment["SPACES"] = "  two  words ";
  config.environment["NEWLINE"] = "line one\nline two";
  config.environment["UNICODE"] = "Grüße ✓";
  const Environment expectedEnvironment = config.environment;
  ASSERT_TRUE(launch(config));

  const std::optional<ChildReport> report = waitForReport();
  ASSERT_TRUE(report);
  std::vector<std::string> expected;
  for (const auto& [name, value] : expectedEnvironment) expected.push_back(name + "=" + value);
  std::vector<std::string> actual = report->environ;
  std::sort(actual.begin(), actual.end());
  EXPECT_EQ(actual, expected);  // nothing added (no PATH, no DISPLAY) and nothing removed
  EXPECT_EQ(report->cwd, workingDirectory.string());
  EXPECT_EQ(report->argv, (std::vector<std::string>{PELLIX_TEST_NODE, PELLIX_TEST_SERVER_SCRIPT, "exit", "two words",
                                                    "", "ünïcödé", "--flag=x"}));
  EXPECT_EQ(report->ppid, getpid());
  ASSERT_TRUE(runUntil([&] { return terminations_ > 0; }));
}

TEST_F(ProcessSystemTest, ChildHasItsOwnProcessGroup) {
  ASSERT_TRUE(launch(configuration("exit")));
  const std::optional<ChildReport> report = waitForReport();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->pgid, report->pid);
  EXPECT_NE(report->pgid, getpgrp());
  ASSERT_TRUE(runUntil([&] { return terminations_ > 0; }));
}

// The child runs in the shell's memory until its exec: the shell's signal mask and handlers must be as
// they were once the launch returns, launched or not.
TEST_F(ProcessSystemTest, LaunchLeavesTheShellsSignalMaskAndHandlersAsTheyWere) {
  const sigset_t saved = blockOnThisThread(SIGUSR2);
  sigset_t before = saved;
  sigaddset(&before, SIGUSR2);
  struct sigaction handler = {};
  handler.sa_handler = [](int) {};
  struct sigaction previousHandler = {};
  sigaction(SIGUSR1, &handler, &previousHandler);
  const auto expectUnchanged = [&](const char* when) {
    sigset_t now;
    pthread_sigmask(SIG_SETMASK, nullptr, &now);
    for (int signal = 1; signal < NSIG; ++signal) {
      EXPECT_EQ(sigismember(&now, signal), sigismember(&before, signal)) << when << ", signal " << signal;
    }
    struct sigaction current = {};
    sigaction(SIGUSR1, nullptr, &current);
    EXPECT_EQ(current.sa_handler, handler.sa_handler) << when;
  };

  std::unique_ptr<ChildProcess> failing = system_.makeChildProcess();
  std::unique_ptr<Pipe> failingInput = system_.makePipe();
  ChildConfiguration failed = configuration("exit");
  failed.executable = (directory_ / "no-such-program").string();
  failed.standardInput = failingInput.get();
  failed.standardOutput = nullptr;
  failing->configure(failed);
  EXPECT_FALSE(failing->launch());
  expectUnchanged("after a failed launch");

  ASSERT_TRUE(launch(configuration("exit")));
  expectUnchanged("after a launch");
  EXPECT_TRUE(runUntil([&] { return terminations_ > 0; }));
  sigaction(SIGUSR1, &previousHandler, nullptr);
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

TEST_F(ProcessSystemTest, OnlyTheThreeStandardStreamsAreOpenInTheChild) {
  // Descriptors the shell might hold without close-on-exec: a file and a pipe.
  const fs::path marker = directory_ / "marker";
  const int markerFd = open(marker.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(markerFd, 0);
  int leakyPipe[2];
  ASSERT_EQ(pipe(leakyPipe), 0);

  // Everything this process holds, except kinds that every process has of its own.
  std::set<std::string> parentTargets;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    const std::string target = readLink(entry.path().string());
    if (!target.empty() && target.rfind("anon_inode:", 0) != 0 && target != "/dev/null") parentTargets.insert(target);
  }
  ASSERT_TRUE(launch(configuration("exit")));
  const std::optional<ChildReport> report = waitForReport();
  close(markerFd);
  close(leakyPipe[0]);
  close(leakyPipe[1]);
  ASSERT_TRUE(report);

  EXPECT_TRUE(parentTargets.count(marker.string()));
  EXPECT_EQ(report->fds.at(2), readLink("/proc/self/fd/2"));
  // Standard input and output are the configured pipes: the shell still holds their other ends.
  EXPECT_TRUE(parentTargets.count(report->fds.at(0))) << report->fds.at(0);
  EXPECT_TRUE(parentTargets.count(report->fds.at(1))) << report->fds.at(1);
  EXPECT_NE(report->fds.at(0), report->fds.at(1));
  EXPECT_EQ(report->fds.at(0).rfind("pipe:", 0), 0u);
  EXPECT_EQ(report->fds.at(1).rfind("pipe:", 0), 0u);
  for (const auto& [fd, target] : report->fds) {
    if (fd > 2) {
      EXPECT_FALSE(parentTargets.count(target)) << "descriptor " << fd << " leaked: " << target;
    }
  }
  ASSERT_TRUE(runUntil([&] { return terminations_ > 0; }));
}

TEST_F(ProcessSystemTest, OutputArrivesInOrderAndTheEndRemovesTheHandler) {
  constexpr int kLines = 200000;  // 1.8 MB: many reads of at most 128 KiB
  ChildConfiguration config = configuration("flood");
  config.environment["PELLIX_TEST_LINES"] = std::to_string(kLines);
  ASSERT_TRUE(launch(config));

  ASSERT_TRUE(runUntil([&] { return collector_.ended() && terminations_ > 0; }));
  std::string expected;
  expected.reserve(kLines * 9);
  char line[16];
  for (int i = 0; i < kLines; ++i) {
    std::snprintf(line, sizeof line, "%08d\n", i);
    expected += line;
  }
  const std::string data = collector_.data();
  EXPECT_EQ(data.size(), expected.size());
  EXPECT_TRUE(data == expected) << "output out of order or damaged";
  EXPECT_EQ(collector_.callsAfterEnd(), 0);
  // The main loop calls the handler: the handle needs no lock.
  EXPECT_FALSE(collector_.calledOffMainThread());
}

TEST_F(ProcessSystemTest, ClosingInputEndsAWellBehavedChild) {
  ASSERT_TRUE(launch(configuration("wait")));
  EXPECT_TRUE(child_->isRunning());
  ASSERT_TRUE(runUntil([&] { return collector_.data() == kBanner; }));
  EXPECT_TRUE(child_->isRunning());
  EXPECT_EQ(terminations_, 0);

  input_->fileHandleForWriting().closeFile();
  input_->fileHandleForWriting().closeFile();  // a second close does nothing
  ASSERT_TRUE(runUntil([&] { return terminations_ > 0; }));
  EXPECT_FALSE(child_->isRunning());
  EXPECT_FALSE(runningAtTermination_);
  EXPECT_TRUE(terminatedOnMainThread_);
  // The shell's read end reaches its end: the shell holds no copy of the child's write end.
  EXPECT_TRUE(runUntil([&] { return collector_.ended(); }));

  child_->terminate();  // after the exit: nothing to stop, no second termination
  runPending();
  EXPECT_EQ(terminations_, 1);
}

TEST_F(ProcessSystemTest, TerminateStopsAChildThatIgnoresTheEndOfInput) {
  ASSERT_TRUE(launch(configuration("ignore-eof")));
  ASSERT_TRUE(runUntil([&] { return collector_.data() == kBanner; }));
  input_->fileHandleForWriting().closeFile();
  child_->terminate();
  ASSERT_TRUE(runUntil([&] { return terminations_ > 0; }));
  EXPECT_FALSE(child_->isRunning());
}

// Ignored signals and the signal mask survive exec; the child must not inherit the shell's.
TEST_F(ProcessSystemTest, StopRequestWorksWhateverTheShellIgnoresOrBlocks) {
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction saved = {};
  sigaction(SIGTERM, &ignore, &saved);
  const sigset_t savedMask = blockOnThisThread(SIGTERM);

  // Node.js restores signal dispositions itself, so a plain program shows what the child gets. (The
  // shell leaves ignored signals ignored, and its pid is noted for the clean-up.)
  ChildConfiguration config = configuration("unused");
  config.executable = "/bin/sh";
  config.arguments = {"-c", "echo $$ > \"$0\" && exec sleep 1000", pidFile_.string()};
  const bool launched = launch(config);
  pthread_sigmask(SIG_SETMASK, &savedMask, nullptr);
  sigaction(SIGTERM, &saved, nullptr);
  ASSERT_TRUE(launched);

  ASSERT_TRUE(waitFor([&] { return fs::exists(pidFile_); }));
  child_->terminate();
  ASSERT_TRUE(runUntil([&] { return terminations_ > 0; }));
}

TEST_F(ProcessSystemTest, ExitByASignalIsReported) {
  ChildConfiguration config = configuration("signal");
  config.environment["PELLIX_TEST_DELAY_MS"] = "50";
  ASSERT_TRUE(launch(config));
  ASSERT_TRUE(runUntil([&] { return terminations_ > 0; }));
  EXPECT_EQ(collector_.data(), kBanner);
  EXPECT_FALSE(runningAtTermination_);
}

TEST_F(ProcessSystemTest, DestroyingTheProcessObjectLeavesTheChildRunning) {
  ASSERT_TRUE(launch(configuration("wait")));
  const std::optional<ChildReport> report = waitForReport();
  ASSERT_TRUE(report);
  child_.reset();
  runPending();
  EXPECT_FALSE(processEnded(report->pid));
  // Its exit, once its input ends, reaches nobody.
  input_->fileHandleForWriting().closeFile();
  EXPECT_TRUE(runUntil([&] { return processEnded(report->pid); }));
  runPending();
  EXPECT_EQ(terminations_, 0);
}

struct FailureCase {
  const char* name;
  std::function<std::string(const fs::path&)> executable;  // made in the test's directory
  const char* reason;                                      // in the launch error
  const char* workingDirectory = nullptr;                  // under the test's directory, if set
};

class LaunchFailureTest : public ProcessSystemTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(LaunchFailureTest, FailsQuietlyAndStartsNothing) {
  ChildConfiguration config = configuration("wait");
  config.executable = GetParam().executable(directory_);
  if (GetParam().workingDirectory != nullptr)
    config.workingDirectory = (directory_ / GetParam().workingDirectory).string();

  // Anything written to standard error during the launch lands in a file.
  const fs::path errors = directory_ / "stderr";
  fflush(stderr);
  const int savedStderr = dup(2);
  const int errorsFd = open(errors.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
  dup2(errorsFd, 2);
  const bool launched = launch(config);
  fflush(stderr);
  dup2(savedStderr, 2);
  close(savedStderr);
  close(errorsFd);

  EXPECT_FALSE(launched);
  EXPECT_THAT(child_->launchError(), HasSubstr(GetParam().reason));
  EXPECT_FALSE(child_->isRunning());
  EXPECT_EQ(fs::file_size(errors), 0u);
  EXPECT_FALSE(fs::exists(dumpFile_));
  runPending();
  EXPECT_EQ(terminations_, 0);
  child_->terminate();             // nothing to stop
  EXPECT_FALSE(child_->launch());  // one launch per object
}

INSTANTIATE_TEST_SUITE_P(
    Programs, LaunchFailureTest,
    ::testing::Values(FailureCase{"Missing", [](const fs::path& dir) { return (dir / "no-such-program").string(); },
                                  "no-such-program: No such file or directory"},
                      FailureCase{"NotExecutable",
                                  [](const fs::path& dir) {
                                    const fs::path file = dir / "not-executable";
                                    std::ofstream(file) << "#!/bin/sh\nexit 0\n";
                                    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
                                    return file.string();
                                  },
                                  "not-executable: Permission denied"},
                      FailureCase{"Directory", [](const fs::path& dir) { return dir.string(); }, "Permission denied"},
                      FailureCase{"RelativeName", [](const fs::path&) { return std::string("node"); }, "absolute path"},
                      FailureCase{"MissingWorkingFolder", [](const fs::path&) { return std::string(PELLIX_TEST_NODE); },
                                  "no-such-folder: No such file or directory", "no-such-folder"}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// The safety net: when the shell is killed outright, its server is asked to stop too. A helper program
// plays the shell, launches a server that ignores the end of its input, and is killed with SIGKILL.
TEST_F(ProcessSystemTest, KillingTheShellStopsTheServer) {
  const std::string launcher = PELLIX_TEST_LAUNCHER;
  const pid_t shell = fork();
  ASSERT_GE(shell, 0);
  if (shell == 0) {
    execl(launcher.c_str(), launcher.c_str(), PELLIX_TEST_NODE, PELLIX_TEST_SERVER_SCRIPT, dumpFile_.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  extraPids_.push_back(shell);
  const std::optional<ChildReport> report = waitForReport();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->ppid, shell);
  // Killed before the banner was written, the server would end on the broken pipe instead.
  const fs::path ready = dumpFile_.string() + ".ready";
  ASSERT_TRUE(waitFor([&] { return fs::exists(ready); }));
  kill(shell, SIGKILL);
  int status = 0;
  waitpid(shell, &status, 0);
  EXPECT_TRUE(waitFor([&] { return processEnded(report->pid); })) << "server " << report->pid << " still runs";
}

// The helpers the test server starts (fixtures/tree-helper.js): by name, their process ids, once all run.
const std::string kTreeHelper = (fs::path(PELLIX_TEST_SERVER_SCRIPT).parent_path() / "tree-helper.js").string();
const char* const kHelpers[] = {"group-helper", "session-helper", "session-helper-child"};

std::vector<std::string> lines(const fs::path& file) {
  std::vector<std::string> result;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) result.push_back(line);
  return result;
}

std::map<std::string, int> startedHelpers(const fs::path& record) {
  std::map<std::string, int> started;
  for (const std::string& line : lines(record)) {
    std::istringstream words(line);
    std::string name, verb;
    int pid = 0;
    if (words >> name >> verb >> pid && verb == "started") started[name] = pid;
  }
  return started;
}

long countLines(const fs::path& file, const std::string& wanted) {
  const std::vector<std::string> all = lines(file);
  return std::count_if(all.begin(), all.end(), [&](const std::string& line) { return line.rfind(wanted, 0) == 0; });
}

bool processExists(int pid) { return fs::exists("/proc/" + std::to_string(pid)); }

int parentOf(int pid) {
  const auto record = pellix::host::linux_host::readProcessRecord(pid);
  return record ? record->parent : 0;
}

class ProcessTreeTest : public ProcessSystemTest {
 protected:
  // The test server in `mode`, with its helpers, recording its events too.
  ChildConfiguration treeConfiguration(const std::string& mode) {
    ChildConfiguration config = configuration(mode);
    config.environment["PELLIX_TEST_HELPERS"] = kTreeHelper;
    config.environment["PELLIX_TEST_TREE"] = record_.string();
    config.environment["PELLIX_TEST_EVENTS"] = events_.string();
    return config;
  }
  std::map<std::string, int> waitForHelpers() {
    std::map<std::string, int> started;
    EXPECT_TRUE(waitFor([&] { return (started = startedHelpers(record_)).size() == std::size(kHelpers); }));
    for (const auto& [name, pid] : started) extraPids_.push_back(pid);
    return started;
  }
  // Each helper's stop requests, and then a kill that leaves nothing, not even a zombie of this process.
  void stopAndKill(const std::map<std::string, int>& helpers) {
    ASSERT_TRUE(child_->treeRemains());
    child_->terminate();
    for (const char* name : kHelpers) {
      EXPECT_TRUE(waitFor([&] { return countLines(record_, std::string(name) + " SIGTERM") > 0; })) << name;
    }
    // They ignore it; a second signal would have come with the first.
    runUntil([] { return false; }, std::chrono::milliseconds(200));
    for (const char* name : kHelpers) EXPECT_EQ(countLines(record_, std::string(name) + " SIGTERM"), 1) << name;
    EXPECT_TRUE(child_->treeRemains());

    child_->kill();
    ASSERT_TRUE(runUntil([&] { return !child_->treeRemains() && !child_->isRunning(); }));
    for (const auto& [name, pid] : helpers) EXPECT_FALSE(processExists(pid)) << name << " not ended and reaped";
  }

  // Set up once the test's directory is made.
  void SetUp() override {
    ProcessSystemTest::SetUp();
    record_ = directory_ / "tree";
    events_ = directory_ / "events";
  }

  fs::path record_;  // what the helpers record
  fs::path events_;  // what the server records
};

TEST_F(ProcessTreeTest, StopRequestReachesEachProcessOnceAndTheKillEndsTheTreeButNotTheBrowser) {
  ASSERT_TRUE(launch(treeConfiguration("ignore-sigterm")));
  ASSERT_TRUE(runUntil([&] { return collector_.data() == kBanner; }));
  const std::map<std::string, int> helpers = waitForHelpers();
  const int server = waitForReport()->pid;

  // A browser launched in a session of its own, which started a helper that left that session too and,
  // when the subshell between them ended, was handed to this process (a child subreaper since the launch).
  const fs::path browserRecord = directory_ / "browser";
  const std::string script = "(setsid \"$0\" \"$1\" crash-handler \"$2\" &); exec \"$0\" \"$1\" browser \"$2\"";
  const pid_t browser = fork();
  ASSERT_GE(browser, 0);
  if (browser == 0) {
    setsid();
    execl("/bin/sh", "sh", "-c", script.c_str(), PELLIX_TEST_NODE, kTreeHelper.c_str(), browserRecord.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  extraPids_.push_back(browser);
  registry_.noteDetachedLaunch(browser);
  std::map<std::string, int> browsers;
  ASSERT_TRUE(waitFor([&] { return (browsers = startedHelpers(browserRecord)).size() == 2; }));
  extraPids_.push_back(browsers["crash-handler"]);
  ASSERT_TRUE(waitFor([&] { return parentOf(browsers["crash-handler"]) == getpid(); }));

  stopAndKill(helpers);
  EXPECT_FALSE(processExists(server));
  // The server got the one stop request (the group's signal), not one more of its own.
  EXPECT_EQ(countLines(events_, "SIGTERM"), 1);
  // The browser's processes got nothing.
  EXPECT_EQ(countLines(browserRecord, "browser SIGTERM"), 0);
  EXPECT_EQ(countLines(browserRecord, "crash-handler SIGTERM"), 0);
  EXPECT_FALSE(processEnded(browser));
  EXPECT_FALSE(processEnded(browsers["crash-handler"]));

  kill(browsers["crash-handler"], SIGKILL);
  kill(browser, SIGKILL);
  waitpid(browser, nullptr, 0);
  // The crash handler, and the subshell that was left to the browser, are this process's to reap.
  ASSERT_TRUE(waitFor([&] { return processEnded(browsers["crash-handler"]); }));
  // Reaped at the next moment the shell reaps (each browser launch, the quit); a thread of this process that
  // ends meanwhile moves its list of children to another, so one pass may come too early.
  EXPECT_TRUE(waitFor([&] {
    registry_.reapEndedOrphans();
    return !processExists(browsers["crash-handler"]);
  }));
}

TEST_F(ProcessTreeTest, HelpersOfAServerThatExitedAreStillItsTree) {
  ASSERT_TRUE(launch(treeConfiguration("exit")));
  ASSERT_TRUE(runUntil([&] { return terminations_ > 0; }));  // it exits once its helpers run
  const std::map<std::string, int> helpers = waitForHelpers();
  // Orphans, handed to this process rather than to PID 1; the session helper's child keeps its parent.
  EXPECT_EQ(parentOf(helpers.at("group-helper")), getpid());
  EXPECT_EQ(parentOf(helpers.at("session-helper")), getpid());
  EXPECT_EQ(parentOf(helpers.at("session-helper-child")), helpers.at("session-helper"));
  stopAndKill(helpers);
}

// The shell was started with the very variables the server is given (a server started it, to hand a link
// over): the variables named as the server's own still mark its helpers.
TEST_F(ProcessTreeTest, HelpersAreTheServersAlsoWhenTheShellWasStartedWithItsVariables) {
  ChildConfiguration config = treeConfiguration("exit");
  config.ownVariables = {"PELLIX_TEST_TREE", "PELLIX_TEST_MODE"};
  LinuxProcessSystem inheriting(config.environment, registry_);
  child_ = inheriting.makeChildProcess();
  ASSERT_TRUE(launch(std::move(config)));
  ASSERT_TRUE(runUntil([&] { return terminations_ > 0; }));
  const std::map<std::string, int> helpers = waitForHelpers();
  stopAndKill(helpers);
  // The shell's other programs are started without them.
  const std::vector<std::string> names = registry_.serverVariableNames();
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
            (std::set<std::string>{"PELLIX_TEST_TREE", "PELLIX_TEST_MODE"}));
}

// Processes handed to this process (a subreaper) that end are reaped while the main loop runs, with no other
// event than their end; a child that a GLib child watch waits for keeps its exit status.
TEST_F(ProcessTreeTest, EndedOrphansAreReapedWhileTheLoopIdlesAndChildWatchesKeepTheirOwn) {
  constexpr int kOrphans = 30;
  ChildConfiguration config = treeConfiguration("wait");
  config.environment.erase("PELLIX_TEST_HELPERS");
  config.environment["PELLIX_TEST_ORPHANS"] = std::to_string(kOrphans);
  ASSERT_TRUE(launch(std::move(config)));

  // Started by GLib for this process, in its own process group, with a watch of its own.
  GPid watched = 0;
  const char* const argv[] = {"/bin/sh", "-c", "sleep 0.3; exit 3", nullptr};
  ASSERT_TRUE(g_spawn_async(nullptr, const_cast<char**>(argv), nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr,
                            &watched, nullptr));
  std::optional<int> watchedStatus;
  g_child_watch_add(
      watched,
      [](GPid pid, gint status, gpointer data) {
        *static_cast<std::optional<int>*>(data) = status;
        g_spawn_close_pid(pid);
      },
      &watchedStatus);

  ASSERT_TRUE(runUntil([&] { return collector_.data() == kBanner; }));
  std::vector<int> orphans;
  for (const std::string& line : lines(record_)) {
    if (line.rfind("orphan ", 0) == 0) orphans.push_back(std::stoi(line.substr(7)));
  }
  ASSERT_EQ(orphans.size(), static_cast<std::size_t>(kOrphans));
  for (int pid : orphans) extraPids_.push_back(pid);
  // Each is gone altogether, not left a zombie of this process, though nothing here asks for a reaping.
  EXPECT_TRUE(runUntil([&] { return std::none_of(orphans.begin(), orphans.end(), processExists); }))
      << "orphans left as zombies";
  ASSERT_TRUE(runUntil([&] { return watchedStatus.has_value(); }));
  EXPECT_TRUE(WIFEXITED(*watchedStatus) && WEXITSTATUS(*watchedStatus) == 3) << *watchedStatus;
}

// SIGCHLD may run its handler on any thread, also while a registry ends on the main thread. The handler
// must then never write into a descriptor that the end closed: its number may already be another file's
// (here, a pipe made right after). Children end in a storm while registries start and end, with SIGCHLD
// delivered to an idle thread alone, as to GLib's threads in the shell; ThreadSanitizer also reports any
// unordered access to what the handler reads.
TEST(ProcessRegistryEndTest, AChildEndingDuringTheEndWritesIntoNoOtherFile) {
  const sigset_t childEnded = signalSet(SIGCHLD);
  const sigset_t before = blockOnThisThread(SIGCHLD);
  std::atomic<bool> stop{false};
  std::thread idle([&] {
    pthread_sigmask(SIG_UNBLOCK, &childEnded, nullptr);
    while (!stop.load(std::memory_order_relaxed)) {
      const timespec pause{0, 50'000};
      nanosleep(&pause, nullptr);
    }
  });
  const auto watchAndEnd = [] {
    pellix::host::linux_host::ProcessRegistry registry;
    registry.watchEndedOrphans();
  };
  int stray = 0;
  for (int round = 0; round < 300; ++round) {
    std::vector<pid_t> children;
    for (int i = 0; i < 4; ++i) {
      const pid_t pid = fork();
      if (pid == 0) {
        // Each ends a little later than the one before, so that the ends spread over the round.
        volatile int spin = 0;
        while (spin < 20'000 * i) spin = spin + 1;
        _exit(0);
      }
      if (pid > 0) children.push_back(pid);
    }
    for (int i = 0; i < 8; ++i) {
      watchAndEnd();
      int ends[2];
      ASSERT_EQ(pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
      watchAndEnd();
      char byte = 0;
      if (read(ends[0], &byte, 1) == 1) ++stray;
      close(ends[0]);
      close(ends[1]);
    }
    for (const pid_t pid : children) {
      while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }
  stop = true;
  idle.join();
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  EXPECT_EQ(stray, 0) << "bytes of the SIGCHLD handler in a pipe it does not own";
}

// A browser launch reads only its own record; the launches that have ended are forgotten once the list
// has grown past its bound, and the ones still running are kept.
TEST(ProcessRegistryLaunchTest, EndedLaunchesAreForgottenOnceTheListHasGrownAndRunningOnesAreKept) {
  using pellix::host::linux_host::ProcessRegistry;
  const auto start = [] {
    const pid_t pid = fork();
    if (pid == 0) {
      setsid();
      execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
      _exit(127);
    }
    return pid;
  };
  const auto end = [](pid_t pid) {
    kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  };
  ProcessRegistry registry;
  const pid_t running = start();
  ASSERT_GT(running, 0);
  registry.noteDetachedLaunch(running);
  std::vector<pid_t> ended;
  for (std::size_t i = 1; i < ProcessRegistry::kDetachedLaunchesKept; ++i) {
    const pid_t pid = start();
    ASSERT_GT(pid, 0);
    registry.noteDetachedLaunch(pid);
    ended.push_back(pid);
  }
  for (const pid_t pid : ended) end(pid);
  // At the bound: nothing has been read but each launch's own record.
  EXPECT_EQ(registry.detachedLaunches().size(), ProcessRegistry::kDetachedLaunchesKept);
  const pid_t last = start();
  ASSERT_GT(last, 0);
  registry.noteDetachedLaunch(last);
  std::set<pid_t> kept;
  for (const auto& launch : registry.detachedLaunches()) kept.insert(launch.first);
  EXPECT_EQ(kept, (std::set<pid_t>{running, last}));
  end(running);
  end(last);
}

// Which processes belong to the server's tree, on a made-up process table. The shell is 100, the server
// 200 (its own process group), started at tick 1000.
// The quick answer at the end of a quit: only when no child of the shell can be a member, with the server
// reaped and its group empty; any doubt sends the caller to the whole table.
TEST(ServerTreeRuleTest, EndedByItsRootsOnlyWhenNoChildCanBeAMember) {
  const auto child = [](pid_t pid, pid_t group, pid_t session, char state = 'S', unsigned long long start = 2000) {
    return ProcessRecord{pid, 100, group, session, state, start};
  };
  struct Case {
    const char* name;
    bool serverWatched;
    bool groupEmpty;
    std::vector<ProcessRecord> children;
    bool ended;
  };
  const Case cases[] = {
      {"no children", false, true, {}, true},
      {"the server's exit not seen yet", true, true, {}, false},
      {"a process still in the server's group", false, false, {}, false},
      {"the browser, and a process of its session", false, true, {child(300, 300, 300), child(301, 301, 300)}, true},
      {"a program of the shell's libraries, in its group", false, true, {child(400, 100, 100)}, true},
      {"an orphan in a session of its own", false, true, {child(204, 204, 204)}, false},
      {"an ended orphan not yet reaped", false, true, {child(208, 208, 208, 'Z')}, false},
      {"the browser beside an orphan", false, true, {child(300, 300, 300), child(204, 204, 204)}, false},
      // The browser's number, once it ended, taken by a later process: not the browser.
      {"a later process with the number of the browser", false, true, {child(300, 300, 300, 'S', 2500)}, false},
      {"a process of a session led by a later process with the browser's number",
       false,
       true,
       {child(300, 300, 300, 'S', 2500), child(301, 301, 300, 'S', 2600)},
       false},
      // Whoever holds the session's number now is not among the children: the table tells.
      {"a process of the browser's session after the browser left", false, true, {child(301, 301, 300)}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TreeRoots roots;
    roots.server = 200;
    roots.serverWatched = c.serverWatched;
    roots.shell = 100;
    roots.shellGroup = 100;
    roots.detachedLaunches = {{300, 2000}};
    EXPECT_EQ(pellix::host::linux_host::serverTreeEndedByItsRoots(roots, c.groupEmpty, c.children), c.ended);
  }
}

TEST(ServerTreeRuleTest, TellsTheServersProcessesFromTheShellsOthers) {
  struct Process {
    ProcessRecord record;
    bool carriesServerEnvironment;
  };
  const auto process = [](pid_t pid, pid_t parent, pid_t group, pid_t session, unsigned long long start,
                          bool environment, char state = 'S') {
    return Process{ProcessRecord{pid, parent, group, session, state, start}, environment};
  };
  const std::vector<Process> table = {
      process(100, 1, 100, 100, 500, false),     // the shell
      process(200, 100, 200, 100, 1000, true),   // the server
      process(201, 200, 200, 100, 1001, true),   // a helper in its group
      process(202, 100, 200, 100, 1002, true),   // a helper of its group whose parent ended
      process(203, 200, 203, 203, 1003, true),   // a helper in a session of its own
      process(204, 100, 204, 204, 1004, true),   // the same, whose parent ended
      process(205, 204, 204, 204, 1005, false),  // its child, with an environment of its own
      process(206, 100, 206, 206, 1006, false),  // an orphan in a session of its own, without the server's variables
      process(207, 100, 207, 207, 1007, false, 'Z'),  // an ended orphan seen as a member before
      process(208, 100, 208, 208, 1008, false, 'Z'),  // an ended orphan never seen
      process(209, 100, 209, 209, 1009, false),       // a number seen as a member before, now another process
      process(210, 204, 210, 204, 1003, true),        // lists a member as parent but started before it
      process(300, 100, 300, 300, 1100, true),        // the browser, launched in a session of its own
      process(301, 100, 301, 300, 1101, true),        // a process of the browser's session whose parent ended
      process(302, 300, 300, 300, 1102, true),        // the browser's child
      process(400, 100, 100, 100, 1200, true),        // a program the shell's libraries started, in its group
      process(500, 100, 500, 500, 900, true),         // an orphan that started before the server
      process(600, 1, 600, 600, 2000, true),          // a process of someone else
  };
  struct Case {
    const char* name;
    bool serverWatched;
    std::vector<Process> changes;  // replace or add, by process id
    std::set<pid_t> removed;
    std::set<pid_t> members;
  };
  const Case cases[] = {
      {"server running", true, {}, {}, {200, 201, 202, 203, 204, 205, 207}},
      {"server exited but not yet seen, as a zombie",
       true,
       {process(200, 100, 200, 100, 1000, true, 'Z')},
       {},
       {200, 201, 202, 203, 204, 205, 207}},
      // Its helpers were handed to the shell.
      {"server exited",
       false,
       {process(201, 100, 200, 100, 1001, true), process(203, 100, 203, 203, 1003, true)},
       {200},
       {201, 202, 203, 204, 205, 207}},
      // Its group ended too, and its number now names a later process that leads a group of its own.
      {"server's number taken again",
       false,
       {process(200, 1, 200, 200, 3000, true), process(211, 200, 200, 200, 3001, true)},
       {201, 202, 203},
       {204, 205, 207}},
      // The browser and its session have ended; a helper of the server took the browser's number, as it may
      // once that number is free, and made a session of its own, where it started another.
      {"a helper with the number of the ended browser",
       true,
       {process(300, 100, 300, 300, 3000, true), process(303, 300, 300, 300, 3001, true)},
       {301, 302},
       {200, 201, 202, 203, 204, 205, 207, 300, 303}},
      // The browser has left; what it started lives on in its session, without a leader.
      {"the browser's session after the browser left", true, {}, {300}, {200, 201, 202, 203, 204, 205, 207}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Process> processes;
    for (const Process& p : table) {
      if (c.removed.count(p.record.pid) == 0) processes.push_back(p);
    }
    for (const Process& change : c.changes) {
      const auto it = std::find_if(processes.begin(), processes.end(),
                                   [&](const Process& p) { return p.record.pid == change.record.pid; });
      if (it != processes.end()) {
        *it = change;
      } else {
        processes.push_back(change);
      }
    }
    std::vector<ProcessRecord> records;
    std::set<pid_t> carrying;
    for (const Process& p : processes) {
      records.push_back(p.record);
      if (p.carriesServerEnvironment && !p.record.ended()) carrying.insert(p.record.pid);
    }
    TreeRoots roots;
    roots.server = 200;
    roots.serverWatched = c.serverWatched;
    roots.serverStart = 1000;
    roots.shell = 100;
    roots.shellGroup = 100;
    roots.detachedLaunches = {{300, 1100}};
    roots.known = {{207, 1007}, {209, 999}};
    std::set<pid_t> members;
    for (const ProcessRecord& r :
         pellix::host::linux_host::serverTree(records, roots, [&](pid_t pid) { return carrying.count(pid) != 0; })) {
      members.insert(r.pid);
    }
    EXPECT_EQ(members, c.members);
  }
}

// Pipes on their own, without a child.
class PipeTest : public ::testing::Test {
 protected:
  void write(const std::string& data) {
    ASSERT_EQ(::write(pipe_.fileHandleForWriting().descriptor(), data.data(), data.size()),
              static_cast<ssize_t>(data.size()));
  }

  // A handler that keeps what it reads and can be told to remove itself after each chunk.
  struct Recorder {
    std::string data;
    std::vector<std::size_t> chunkSizes;
    int calls = 0;
    bool ended = false;
    bool removeAfterEachChunk = false;

    FileHandle::ReadabilityHandler handler() {
      return [this](FileHandle& handle) {
        ++calls;
        Bytes chunk = handle.availableData();
        if (chunk.empty()) {
          ended = true;
          handle.setReadabilityHandler(nullptr);
          return;
        }
        data += text(chunk);
        chunkSizes.push_back(chunk.size());
        if (removeAfterEachChunk) handle.setReadabilityHandler(nullptr);
      };
    }
  };

  // A recorder that outlives the pipe.
  Recorder& recorder() { return recorders_.emplace_back(); }

  std::list<Recorder> recorders_;
  LinuxPipe pipe_;
};

TEST_F(PipeTest, ReadsAtMost128KiBAndEndsWithAnEmptyRead) {
  const int writeFd = pipe_.fileHandleForWriting().descriptor();
  fcntl(writeFd, F_SETPIPE_SZ, 1 << 20);
  Recorder& recorder = this->recorder();
  std::string sent;
  for (int i = 0; sent.size() < 600 * 1024; ++i) sent += std::to_string(i) + ",";
  write(sent);
  pipe_.fileHandleForWriting().closeFile();
  pipe_.fileHandleForReading().setReadabilityHandler(recorder.handler());
  ASSERT_TRUE(runUntil([&] { return recorder.ended; }));
  EXPECT_EQ(recorder.data, sent);
  // A backlog is taken in reads of 128 KiB once a small first read came back full.
  EXPECT_GE(recorder.chunkSizes.size(), 5u);
  EXPECT_LE(recorder.chunkSizes.size(), 7u);
  for (std::size_t size : recorder.chunkSizes) EXPECT_LE(size, 128u * 1024);
  EXPECT_TRUE(pipe_.fileHandleForReading().availableData().empty());
  // The handler removed itself at the end: the readable end of file calls nothing more.
  const int calls = recorder.calls;
  runPending();
  EXPECT_EQ(recorder.calls, calls);
}

TEST_F(PipeTest, HandlerThatRemovedItselfCanBeSetAgain) {
  Recorder& first = recorder();
  first.removeAfterEachChunk = true;
  pipe_.fileHandleForReading().setReadabilityHandler(first.handler());
  write("one");
  ASSERT_TRUE(runUntil([&] { return first.data == "one"; }));

  Recorder& second = recorder();
  write("two");
  runPending();  // no handler: the data waits in the pipe
  pipe_.fileHandleForReading().setReadabilityHandler(second.handler());
  ASSERT_TRUE(runUntil([&] { return second.data == "two"; }));
  EXPECT_EQ(first.data, "one");
}

TEST_F(PipeTest, ReplacedHandlerGetsTheFollowingData) {
  Recorder& first = recorder();
  Recorder& second = recorder();
  pipe_.fileHandleForReading().setReadabilityHandler(first.handler());
  write("one");
  ASSERT_TRUE(runUntil([&] { return first.data == "one"; }));
  pipe_.fileHandleForReading().setReadabilityHandler(second.handler());
  write("two");
  ASSERT_TRUE(runUntil([&] { return second.data == "two"; }));
  EXPECT_EQ(first.data, "one");
}

// A handler that replaces itself from inside its call: the new one takes the next data, and the watch
// the old one ran from is gone (a second watch would call the new handler twice for each chunk).
TEST_F(PipeTest, HandlerMayReplaceItselfFromInsideItsCall) {
  Recorder& second = recorder();
  int firstCalls = 0;
  pipe_.fileHandleForReading().setReadabilityHandler([&](FileHandle& handle) {
    ++firstCalls;
    handle.availableData();
    handle.setReadabilityHandler(nullptr);
    handle.setReadabilityHandler(second.handler());
  });
  write("one");
  ASSERT_TRUE(runUntil([&] { return firstCalls == 1; }));
  write("two");
  ASSERT_TRUE(runUntil([&] { return second.data == "two"; }));
  runPending();
  EXPECT_EQ(firstCalls, 1);
  EXPECT_EQ(second.calls, 1);
}

// Destroying or closing the read end while the writer stays open removes its watch: later data calls
// nothing, and the main loop does not keep polling a descriptor that is gone (ASan would report a watch
// that outlived its handle).
TEST_F(PipeTest, DestroyingTheReadEndWhileTheWriterStaysOpenRemovesItsWatch) {
  auto pipe = std::make_unique<LinuxPipe>();
  const int writer = dup(pipe->fileHandleForWriting().descriptor());
  ASSERT_GE(writer, 0);
  Recorder& recorder = this->recorder();
  pipe->fileHandleForReading().setReadabilityHandler(recorder.handler());
  ASSERT_EQ(::write(writer, "x", 1), 1);
  ASSERT_TRUE(runUntil([&] { return recorder.data == "x"; }));

  pipe.reset();
  runPending();
  EXPECT_FALSE(recorder.ended);
  EXPECT_EQ(recorder.calls, 1);
  close(writer);
}

TEST_F(PipeTest, ClosingTheReadEndStopsTheWatchWhileTheWriterStaysOpen) {
  Recorder& recorder = this->recorder();
  pipe_.fileHandleForReading().setReadabilityHandler(recorder.handler());
  write("x");
  ASSERT_TRUE(runUntil([&] { return recorder.data == "x"; }));
  LinuxFileHandle& reading = pipe_.fileHandleForReading();
  reading.closeFile();
  EXPECT_EQ(reading.descriptor(), -1);
  reading.closeFile();  // a second close does nothing
  EXPECT_TRUE(reading.availableData().empty());
  reading.setReadabilityHandler(recorder.handler());  // a closed handle gets no watch
  runPending();
  EXPECT_EQ(recorder.calls, 1);
  EXPECT_FALSE(recorder.ended);
}

TEST_F(PipeTest, HandlerMayCloseItsOwnHandle) {
  int calls = 0;
  pipe_.fileHandleForReading().setReadabilityHandler([&](FileHandle& handle) {
    ++calls;
    handle.availableData();
    handle.closeFile();
  });
  write("x");
  ASSERT_TRUE(runUntil([&] { return pipe_.fileHandleForReading().descriptor() == -1; }));
  runPending();
  EXPECT_EQ(calls, 1);
}

}  // namespace
