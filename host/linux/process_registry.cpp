#include "host/linux/process_registry.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <signal.h>  // NOLINT(modernize-deprecated-headers): sigaction is POSIX
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <iterator>
#include <optional>
#include <utility>

#include "host/linux/process_tree.h"

namespace pellix::host::linux_host {

namespace {

// The process's SIGCHLD pipe and the handler that was there before it. Made once, on the main thread,
// before the handler is installed, and never closed or changed afterwards (process_registry.h says why).
// The write end is published last, with release order, so a handler that sees it also sees the rest.
std::atomic<int> childEndedWriteEnd{-1};   // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)
int childEndedReadEnd = -1;                // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)
struct sigaction previousChildHandler {};  // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)
static_assert(std::atomic<int>::is_always_lock_free, "the SIGCHLD handler reads the pipe's end without a lock");

// The registry that watches the pipe now; main thread only.
ProcessRegistry* watchingRegistry = nullptr;  // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)

void onSigchld(int signal, siginfo_t* info, void* context) {
  const int savedErrno = errno;
  const int writeEnd = childEndedWriteEnd.load(std::memory_order_acquire);
  if (writeEnd != -1) {
    const char byte = 0;
    // A full pipe already holds a wake-up; the write is then simply lost.
    [[maybe_unused]] const ssize_t written = write(writeEnd, &byte, 1);
    if ((previousChildHandler.sa_flags & SA_SIGINFO) != 0) {
      if (previousChildHandler.sa_sigaction != nullptr) previousChildHandler.sa_sigaction(signal, info, context);
    } else if (previousChildHandler.sa_handler != SIG_DFL && previousChildHandler.sa_handler != SIG_IGN) {
      previousChildHandler.sa_handler(signal);
    }
  }
  errno = savedErrno;
}

// Makes the pipe and installs the handler, once per process. False if the pipe cannot be made.
bool installChildEndedHandler() {
  if (childEndedWriteEnd.load(std::memory_order_relaxed) != -1) return true;
  int ends[2];
  if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  sigaction(SIGCHLD, nullptr, &previousChildHandler);
  childEndedReadEnd = ends[0];
  childEndedWriteEnd.store(ends[1], std::memory_order_release);
  struct sigaction action {};
  action.sa_sigaction = &onSigchld;
  action.sa_flags = SA_SIGINFO | SA_RESTART | SA_NOCLDSTOP;
  sigemptyset(&action.sa_mask);
  sigaction(SIGCHLD, &action, nullptr);
  return true;
}

void drainChildEnded() {
  char drained[64];
  while (read(childEndedReadEnd, drained, sizeof drained) > 0) {
  }
}

}  // namespace

ProcessRegistry::~ProcessRegistry() {
  if (!watching_) return;
  childEnded_.reset();
  reapDue_.reset();
  watchingRegistry = nullptr;
}

void ProcessRegistry::watchEndedOrphans() {
  // One watch at a time: a second registry (a test's) leaves the first in charge.
  if (watching_ || watchingRegistry != nullptr) return;
  if (!installChildEndedHandler()) return;
  // Wake-ups written while nobody watched are for children that ended before this registry's time.
  drainChildEnded();
  watching_ = true;
  watchingRegistry = this;
  childEnded_.reset(g_unix_fd_source_new(childEndedReadEnd, G_IO_IN));
  g_source_set_callback(childEnded_.get(), G_SOURCE_FUNC(&ProcessRegistry::onChildEnded), this, nullptr);
  g_source_attach(childEnded_.get(), nullptr);
}

gboolean ProcessRegistry::onChildEnded(gint /*fd*/, GIOCondition /*condition*/, gpointer data) {
  auto* self = static_cast<ProcessRegistry*>(data);
  drainChildEnded();
  if (!self->reapDue_) {
    self->reapDue_.reset(g_timeout_source_new(kReapDelayMs));
    g_source_set_callback(self->reapDue_.get(), &ProcessRegistry::onReapDue, self, nullptr);
    g_source_attach(self->reapDue_.get(), nullptr);
  }
  return G_SOURCE_CONTINUE;
}

gboolean ProcessRegistry::onReapDue(gpointer data) {
  auto* self = static_cast<ProcessRegistry*>(data);
  // Reset after the reaping: the source is destroyed here, and its callback returns REMOVE anyway.
  self->reapEndedOrphans();
  self->reapDue_.reset();
  return G_SOURCE_REMOVE;
}

std::vector<std::string> ProcessRegistry::serverVariableNames() const {
  std::vector<std::string> names;
  for (const std::string& variable : serverVariables_) names.push_back(variable.substr(0, variable.find('=')));
  return names;
}

void ProcessRegistry::noteDetachedLaunch(pid_t pid) {
  // Not reaped yet: its launcher's child watch runs on this thread, later. One file of /proc.
  if (pid > 0) {
    if (const std::optional<ProcessRecord> record = readProcessRecord(pid)) detachedLaunches_[pid] = record->startTime;
  }
  // Forgetting launches that have gone takes the whole process table, a file per process of the system,
  // on the main thread and right after the page opens. A kept entry that has gone costs nothing (its start
  // time tells it from a later process with its number), so the table is read only once the list has grown.
  if (detachedLaunches_.size() > kDetachedLaunchesKept) forgetEndedLaunches();
  reapEndedOrphans();
}

void ProcessRegistry::forgetEndedLaunches() {
  const std::vector<ProcessRecord> table = readProcessTable();
  TreeRoots launches;
  launches.detachedLaunches = detachedLaunches_;
  const auto leaderOf = [&](pid_t session) -> const ProcessRecord* {
    const auto found = std::ranges::find_if(table, [&](const ProcessRecord& r) { return r.pid == session; });
    return found != table.end() ? &*found : nullptr;
  };
  // A launch whose process and session are both gone no longer needs keeping out.
  for (auto it = detachedLaunches_.begin(); it != detachedLaunches_.end();) {
    const pid_t launch = it->first;
    const bool remains = std::ranges::any_of(table, [&](const ProcessRecord& r) {
      return (r.pid == launch || r.session == launch) && inDetachedLaunch(r, launches, leaderOf(r.session));
    });
    it = remains ? std::next(it) : detachedLaunches_.erase(it);
  }
}

void ProcessRegistry::reapEndedOrphans() {
  const pid_t shell = getpid();
  for (const ProcessRecord& r : readShellChildren()) {
    if (r.parent != shell || !r.ended()) continue;
    if (watchedChildren_.contains(r.pid)) continue;
    const auto launch = detachedLaunches_.find(r.pid);
    if (launch != detachedLaunches_.end() && launch->second == r.startTime) continue;
    // Only this exact process, and without waiting: a process id is never reaped blindly.
    waitpid(r.pid, nullptr, WNOHANG);
  }
}

}  // namespace pellix::host::linux_host
