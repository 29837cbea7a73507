// The server child: started with spawnChild (child_spawn.h), its exit watched on the default GLib main
// context.
//
// The child needs a setting that only code run between its start and exec can make, the parent-death
// signal (prctl), which posix_spawn has no attribute for; spawnChild runs that code without copying the
// shell. A failed exec (missing or non-executable program) is a launch error for the caller, and GLib
// reaps the child and reports its exit on the main context, so the exit is observed without polling.
//
// The server's tree, and how it is stopped and reaped: process_tree.h.
#include "host/linux/child_process.h"

#include <fcntl.h>
#include <glib.h>
#include <signal.h>  // NOLINT(modernize-deprecated-headers): sigaction and NSIG are POSIX
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/linux/child_spawn.h"
#include "host/linux/pipe.h"
#include "host/linux/process_registry.h"
#include "host/linux/process_tree.h"
#include "host/linux/scoped_fd.h"

namespace pellix::host::linux_host {

namespace {

// Sends `signal` to the process `record` describes, and to no other that took its number since: the
// pidfd holds the process, and its start time is checked through it.
// Through syscall(): the C library's wrappers of glibc 2.36 lack C++ linkage.
void signalExactly(const ProcessRecord& record, int signal) {
  const ScopedFd pidfd(static_cast<int>(syscall(SYS_pidfd_open, record.pid, 0)));
  if (!pidfd) return;
  const std::optional<ProcessRecord> now = readProcessRecord(record.pid);
  if (now && now->startTime == record.startTime) syscall(SYS_pidfd_send_signal, pidfd.get(), signal, nullptr, 0);
}

class LinuxChildProcess final : public ChildProcess {
 public:
  LinuxChildProcess(Environment shellEnvironment, ProcessRegistry& registry)
      : shellEnvironment_(std::move(shellEnvironment)), registry_(registry) {}
  // Does not stop the child; its exit is then no longer reported.
  ~LinuxChildProcess() override = default;

  void configure(ChildConfiguration configuration) override { configuration_ = std::move(configuration); }
  void setTerminationHandler(TerminationHandler handler) override { exit_->handler = std::move(handler); }
  bool launch() override;
  std::string launchError() const override { return launchError_; }
  bool isRunning() const override { return exit_->running.load(); }
  std::optional<ChildExit> exitStatus() const override { return exit_->status; }
  bool treeRemains() override;
  void terminate() override { signalTree(SIGTERM); }
  void kill() override;

 private:
  // Shared with the pending exit notification, which may outlive this object.
  struct ExitWatch {
    std::atomic<bool> running{false};
    std::optional<ChildExit> status;  // set on the main context, before `running` goes false
    pid_t pid = 0;
    ProcessRegistry* registry = nullptr;  // outlives every child process object and the main loop's run
    TerminationHandler handler;
  };

  // The argument and environment vectors of execve, and the strings they point into.
  struct ExecVectors {
    std::string executable;
    std::vector<std::string> arguments;
    std::vector<std::string> variables;
    std::vector<char*> argv;
    std::vector<char*> envp;
  };

  // The steps of launch(), in order.
  bool findPipes(LinuxPipe*& input, LinuxPipe*& output);
  static ExecVectors execVectors(const ChildConfiguration& configuration);
  void recordOwnVariables();
  bool spawn(ExecVectors& vectors, LinuxPipe* input, LinuxPipe* output);
  void watchExit();

  static void onExit(GPid pid, gint waitStatus, gpointer data);

  // What the tree is told apart by, as things are now.
  TreeRoots treeRoots() const;
  // The tree as it is now, with its ended members that are the shell's children reaped.
  std::vector<ProcessRecord> scanTree();
  // True when the tree has surely ended, told without reading the process table.
  bool treeEndedByItsRoots() const;
  // Sends `signal` once to each live member of the tree; returns the members it reached.
  std::vector<ProcessRecord> signalTree(int signal, const std::vector<ProcessRecord>& skip = {});

  Environment shellEnvironment_;
  ProcessRegistry& registry_;
  ChildConfiguration configuration_;
  std::shared_ptr<ExitWatch> exit_ = std::make_shared<ExitWatch>();
  bool launched_ = false;
  std::string launchError_;
  pid_t pid_ = 0;
  unsigned long long startTime_ = 0;
  // "NAME=value" for each variable that the child was given and the shell's other programs were not.
  std::vector<std::string> serverVariables_;
  std::map<pid_t, unsigned long long> known_;  // members seen alive: process id and start time
  // Members that have ended but are not reaped yet, as of the last look: a process whose parent is ending
  // too comes to the shell (the subreaper) only after that parent, and counts until then.
  std::size_t unreaped_ = 0;
};

bool LinuxChildProcess::launch() {
  if (launched_) {
    launchError_ = "a child process object is launched once";
    return false;
  }
  launched_ = true;
  LinuxPipe* input = nullptr;
  LinuxPipe* output = nullptr;
  if (!findPipes(input, output)) return false;
  ExecVectors vectors = execVectors(configuration_);
  // Before the child can start anything: its orphans come to the shell from the first one on, and are
  // reaped once they end.
  becomeChildSubreaper();
  registry_.watchEndedOrphans();
  recordOwnVariables();
  if (!spawn(vectors, input, output)) return false;
  watchExit();
  // Only the child may hold its ends: then closing the shell's write end gives the child the end of
  // its input, and the shell's read end reaches its end when the child exits.
  if (input != nullptr) input->fileHandleForReading().closeFile();
  if (output != nullptr) output->fileHandleForWriting().closeFile();
  return true;
}

bool LinuxChildProcess::findPipes(LinuxPipe*& input, LinuxPipe*& output) {
  // A relative name would be looked up on the PATH.
  if (configuration_.executable.empty() || configuration_.executable.front() != '/') {
    launchError_ = "the program is not named by an absolute path";
    return false;
  }
  launchError_ = "the standard streams cannot be set up";
  if (configuration_.standardInput != nullptr) {
    input = dynamic_cast<LinuxPipe*>(configuration_.standardInput);
    if (input == nullptr) return false;
  }
  if (configuration_.standardOutput != nullptr) {
    output = dynamic_cast<LinuxPipe*>(configuration_.standardOutput);
    if (output == nullptr) return false;
  }
  if (output != nullptr) {
    // A larger pipe lets a chatty server write longer before it waits for the reader. The default
    // size works too, so a refusal is ignored.
    fcntl(output->fileHandleForWriting().descriptor(), F_SETPIPE_SZ, 1 << 20);
  }
  return true;
}

LinuxChildProcess::ExecVectors LinuxChildProcess::execVectors(const ChildConfiguration& configuration) {
  ExecVectors vectors;
  vectors.executable = configuration.executable;
  vectors.arguments = configuration.arguments;
  vectors.variables.reserve(configuration.environment.size());
  for (const auto& [name, value] : configuration.environment) {
    vectors.variables.push_back(std::string(name).append("=").append(value));
  }
  vectors.envp.reserve(vectors.variables.size() + 1);
  for (std::string& variable : vectors.variables) vectors.envp.push_back(variable.data());
  vectors.envp.push_back(nullptr);
  vectors.argv.reserve(vectors.arguments.size() + 2);
  vectors.argv.push_back(vectors.executable.data());
  for (std::string& argument : vectors.arguments) vectors.argv.push_back(argument.data());
  vectors.argv.push_back(nullptr);
  return vectors;
}

void LinuxChildProcess::recordOwnVariables() {
  // The variables named as the child's own mark its tree, also when the shell itself was started with the
  // same values (by a server, to hand a link over): the shell's other programs are started without them
  // (the registry keeps the names), so only the child's tree carries them. Without names given, the
  // variables in which the child's environment differs from the shell's other programs' mark it.
  serverVariables_.clear();
  for (const auto& [name, value] : configuration_.environment) {
    const bool named = std::find(configuration_.ownVariables.begin(), configuration_.ownVariables.end(), name) !=
                       configuration_.ownVariables.end();
    const auto shells = shellEnvironment_.find(name);
    const char* own = std::getenv(name.c_str());
    const bool differs =
        (shells == shellEnvironment_.end() || shells->second != value) && (own == nullptr || value != own);
    if (named || (configuration_.ownVariables.empty() && differs)) {
      serverVariables_.push_back(std::string(name).append("=").append(value));
    }
  }
  registry_.setServerVariables(serverVariables_);
}

bool LinuxChildProcess::spawn(ExecVectors& vectors, LinuxPipe* input, LinuxPipe* output) {
  SpawnRequest request;
  request.executable = vectors.executable.c_str();
  request.arguments = vectors.argv.data();
  request.environment = vectors.envp.data();
  if (!configuration_.workingDirectory.empty()) request.workingDirectory = configuration_.workingDirectory.c_str();
  if (input != nullptr) request.standardInput = input->fileHandleForReading().descriptor();
  if (output != nullptr) request.standardOutput = output->fileHandleForWriting().descriptor();
  if ((input != nullptr && request.standardInput < 0) || (output != nullptr && request.standardOutput < 0)) {
    return false;
  }
  const SpawnResult spawned = spawnChild(request);
  if (spawned.pid < 0) {
    launchError_ = spawned.error;
    return false;
  }
  launchError_.clear();
  pid_ = spawned.pid;
  return true;
}

void LinuxChildProcess::watchExit() {
  exit_->running = true;
  exit_->pid = pid_;
  exit_->registry = &registry_;
  registry_.noteWatchedChild(pid_);
  // It cannot have been reaped yet: GLib reaps it only once the watch below exists.
  if (const std::optional<ProcessRecord> record = readProcessRecord(pid_)) startTime_ = record->startTime;
  // The exit is reported on the global default context, which the main thread runs.
  g_child_watch_add_full(G_PRIORITY_DEFAULT, pid_, &LinuxChildProcess::onExit, new std::weak_ptr<ExitWatch>(exit_),
                         [](gpointer data) { delete static_cast<std::weak_ptr<ExitWatch>*>(data); });
}

void LinuxChildProcess::onExit(GPid /*pid*/, gint waitStatus, gpointer data) {
  const std::shared_ptr<ExitWatch> watch = static_cast<std::weak_ptr<ExitWatch>*>(data)->lock();
  if (!watch) return;
  if (WIFSIGNALED(waitStatus)) {
    watch->status = ChildExit{.status = 0, .signal = WTERMSIG(waitStatus)};
  } else {
    watch->status = ChildExit{.status = WEXITSTATUS(waitStatus), .signal = 0};
  }
  watch->running = false;
  watch->registry->forgetWatchedChild(watch->pid);
  TerminationHandler handler = std::exchange(watch->handler, nullptr);
  if (handler) handler();
}

TreeRoots LinuxChildProcess::treeRoots() const {
  TreeRoots roots;
  roots.server = pid_;
  roots.serverWatched = isRunning();
  roots.serverStart = startTime_;
  roots.shell = getpid();
  roots.shellGroup = getpgrp();
  roots.detachedLaunches = registry_.detachedLaunches();
  roots.known = known_;
  return roots;
}

std::vector<ProcessRecord> LinuxChildProcess::scanTree() {
  if (pid_ <= 0) return {};
  const TreeRoots roots = treeRoots();
  const std::vector<ProcessRecord> tree =
      serverTree(readProcessTable(), roots, [this](pid_t pid) { return environmentHoldsAny(pid, serverVariables_); });
  // Members stay known while their process is there: one that ended under a parent that ended too comes
  // to the shell only then, and is reaped by a later look.
  std::map<pid_t, unsigned long long> known;
  std::vector<ProcessRecord> live;
  unreaped_ = 0;
  for (const ProcessRecord& member : tree) {
    if (!member.ended()) {
      live.push_back(member);
    } else if (member.pid != pid_) {
      // The server is GLib's to reap (isRunning tells); other ended members left to the shell are reaped
      // here, and those still under an ending parent wait for a later look.
      if (member.parent == roots.shell && waitpid(member.pid, nullptr, WNOHANG) == member.pid) continue;
      ++unreaped_;
    }
    known[member.pid] = member.startTime;
  }
  known_ = std::move(known);
  return live;
}

bool LinuxChildProcess::treeEndedByItsRoots() const {
  // The common end of a quit: the server has left with its whole group and the shell has no child that
  // could be a member. That is told by a signal probe and a system call or a few small files, where the
  // full look reads a file per process of the system.
  if (pid_ <= 0 || isRunning() || unreaped_ != 0) return false;
  if (::kill(-pid_, 0) == 0 || errno != ESRCH) return false;
  // No child at all, ended or not, is one system call (the children of every thread count; WNOWAIT leaves
  // an ended one to whoever reaps it); only otherwise are they listed.
  siginfo_t child{};
  const bool noChild = waitid(P_ALL, 0, &child, WEXITED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD;
  return serverTreeEndedByItsRoots(treeRoots(), true, noChild ? std::vector<ProcessRecord>{} : readShellChildren());
}

bool LinuxChildProcess::treeRemains() {
  if (treeEndedByItsRoots()) {
    known_.clear();
    return false;
  }
  const bool live = !scanTree().empty();
  return live || unreaped_ > 0 || isRunning();
}

std::vector<ProcessRecord> LinuxChildProcess::signalTree(int signal, const std::vector<ProcessRecord>& skip) {
  const std::vector<ProcessRecord> live = scanTree();
  const auto skipped = [&](const ProcessRecord& r) {
    return std::ranges::any_of(skip,
                               [&](const ProcessRecord& s) { return s.pid == r.pid && s.startTime == r.startTime; });
  };
  // One signal for the whole process group, which also reaches what its members start meanwhile; it is
  // sent only while a member remains, so the group's number is still its own.
  bool groupReached = false;
  for (const ProcessRecord& member : live) {
    if (member.group == pid_ && !skipped(member)) groupReached = true;
  }
  if (groupReached) ::kill(-pid_, signal);
  bool serverReached = false;
  std::vector<ProcessRecord> reached;
  for (const ProcessRecord& member : live) {
    if (member.group != pid_ && !skipped(member)) signalExactly(member, signal);
    serverReached = serverReached || member.pid == pid_;
    reached.push_back(member);
  }
  // Without /proc the server is still reached, while it is not reaped: its number is still its own.
  if (!serverReached && skip.empty() && pid_ > 0 && isRunning()) ::kill(pid_, signal);
  return reached;
}

void LinuxChildProcess::kill() {
  // Members outside the group may start others between the look and the signal: those are looked for
  // again, a few times, and get the signal too.
  std::vector<ProcessRecord> reached;
  for (int round = 0; round < 4; ++round) {
    const std::vector<ProcessRecord> now = signalTree(SIGKILL, reached);
    const std::size_t before = reached.size();
    for (const ProcessRecord& member : now) {
      bool seen = false;
      for (const ProcessRecord& r : reached) seen = seen || (r.pid == member.pid && r.startTime == member.startTime);
      if (!seen) reached.push_back(member);
    }
    if (reached.size() == before) break;
  }
}

}  // namespace

std::unique_ptr<ChildProcess> makeLinuxChildProcess(Environment shellEnvironment, ProcessRegistry& registry) {
  return std::make_unique<LinuxChildProcess>(std::move(shellEnvironment), registry);
}

}  // namespace pellix::host::linux_host
