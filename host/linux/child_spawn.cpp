#include "host/linux/child_spawn.h"

#include <fcntl.h>
#include <glib.h>
#include <linux/close_range.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>  // NOLINT(modernize-deprecated-headers): sigaction and NSIG are POSIX
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>

// The C library's clone itself; `clone` is only its (weak) alias. Called by this name so that the
// ThreadSanitizer runtime's `clone` interceptor stays out: it takes every clone for a fork and, in the
// child, resets its books about threads and signals, which with CLONE_VM are the shell's own.
extern "C" int __clone(int (*function)(void*), void* stack, int flags, void* argument, ...);  // NOLINT

namespace pellix::host::linux_host {

namespace {

// What the child tells the caller, through the memory they share. Written only by the child, read by
// the caller after clone has returned (the kernel resumes the caller only once the child has exec'd or
// ended).
// The steps in the child that can fail.
enum class ChildStep { kNone, kWorkingFolder, kStandardInput, kStandardOutput, kProgram };

struct ChildState {
  const SpawnRequest* request;
  pid_t parent;
  int error;
  ChildStep failed;
};

// The kernel's signal set, which rt_sigaction and rt_sigprocmask take with its size: 64 bits on Linux,
// where the C library's sigset_t is larger.
using KernelSignalSet = unsigned long long;
constexpr std::size_t kKernelSignalSetSize = sizeof(KernelSignalSet);

// The kernel's sigaction, which is what rt_sigaction takes on Linux: a handler, flags, a restorer and a
// mask. A default action needs neither restorer nor flags.
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  KernelSignalSet mask;
};

// What a failed step reports, before its errno's text.
std::string describeFailure(const SpawnRequest& request, ChildStep step) {
  switch (step) {
    case ChildStep::kWorkingFolder:
      return "the working folder " + std::string(request.workingDirectory != nullptr ? request.workingDirectory : "");
    case ChildStep::kStandardInput:
      return "the standard input cannot be set up";
    case ChildStep::kStandardOutput:
      return "the standard output cannot be set up";
    case ChildStep::kProgram:
      return request.executable;
    case ChildStep::kNone:
      break;
  }
  return "the launch";
}

// Ends the child after a failed step, with the reason where the caller finds it.
[[noreturn]] __attribute__((no_sanitize("address", "thread", "undefined"))) void failChild(ChildState* state,
                                                                                           ChildStep step) {
  state->error = errno;
  state->failed = step;
  syscall(SYS_exit, 127);
  __builtin_unreachable();
}

// Runs in the child, on a stack of its own but in the caller's memory and with the caller's thread data:
// only raw system calls, so that no C library state (locks, the thread's cached id, sanitizers' books)
// is touched. Never returns.
[[noreturn]] __attribute__((no_sanitize("address", "thread", "undefined"))) int runChild(void* data) {
  auto* state = static_cast<ChildState*>(data);
  const SpawnRequest& request = *state->request;

  // Every handler to its default while every signal is still blocked (the caller blocked them): a handler
  // of the shell must never run here, in the shell's memory. Then nothing blocked.
  const KernelSigaction defaultAction{SIG_DFL, 0, nullptr, 0};
  for (int signal = 1; signal < NSIG; ++signal) {
    if (signal != SIGKILL && signal != SIGSTOP)
      syscall(SYS_rt_sigaction, signal, &defaultAction, nullptr, kKernelSignalSetSize);
  }
  const KernelSignalSet none = 0;
  syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, kKernelSignalSetSize);

  // A child never leads a process group yet, so this cannot fail.
  syscall(SYS_setpgid, 0, 0);
  syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGTERM, 0, 0, 0);
  // The shell may have died before the line above armed the signal.
  if (syscall(SYS_getppid) != state->parent) syscall(SYS_kill, syscall(SYS_getpid), SIGTERM);

  if (request.workingDirectory != nullptr && syscall(SYS_chdir, request.workingDirectory) != 0) {
    failChild(state, ChildStep::kWorkingFolder);
  }
  // The caller's descriptors are 3 or above and close on exec; their copies at 0 and 1 do not.
  if (request.standardInput >= 0 && syscall(SYS_dup3, request.standardInput, 0, 0) != 0) {
    failChild(state, ChildStep::kStandardInput);
  }
  if (request.standardOutput >= 0 && syscall(SYS_dup3, request.standardOutput, 1, 0) != 1) {
    failChild(state, ChildStep::kStandardOutput);
  }
  // Everything else closes at exec (and stays open for a failure report until then).
  if (syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    rlimit limit{};
    syscall(SYS_getrlimit, RLIMIT_NOFILE, &limit);
    const rlim_t last = limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > 65536 ? 65536 : limit.rlim_cur;
    for (rlim_t fd = 3; fd < last; ++fd) syscall(SYS_fcntl, fd, F_SETFD, FD_CLOEXEC);
  }
  syscall(SYS_execve, request.executable, request.arguments, request.environment);
  failChild(state, ChildStep::kProgram);
}

}  // namespace

SpawnResult spawnChild(const SpawnRequest& request) {
  // The child's stack. Its calls are system calls on a few locals; 64 KiB leaves room for a sanitizer.
  // Below it, one page that nothing may touch: a child that overran its stack faults there instead of
  // writing into whatever the shell has mapped below.
  constexpr std::size_t kStackSize = std::size_t{64} * 1024;
  const auto guardSize = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  const std::size_t mappedSize = guardSize + kStackSize;
  void* mapped = mmap(nullptr, mappedSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (mapped == MAP_FAILED) return {.pid = -1, .error = std::string("no memory for the launch: ") + g_strerror(errno)};
  if (mprotect(mapped, guardSize, PROT_NONE) != 0) {
    const int error = errno;
    munmap(mapped, mappedSize);
    return {.pid = -1, .error = std::string("no memory for the launch: ") + g_strerror(error)};
  }
  char* const stackTop = static_cast<char*>(mapped) + mappedSize;

  ChildState state{&request, getpid(), 0, ChildStep::kNone};
  // Blocked from before the clone until the child has reset every handler to its default.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  const int savedErrno = errno;
  const pid_t pid = __clone(runChild, stackTop, CLONE_VM | CLONE_VFORK | SIGCHLD, &state);
  const int cloneError = errno;
  // The child's failed system calls set errno, which it shares with this thread.
  errno = savedErrno;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  munmap(mapped, mappedSize);

  if (pid < 0) return {.pid = -1, .error = std::string("the program cannot be started: ") + g_strerror(cloneError)};
  if (state.failed != ChildStep::kNone) {
    // The child has ended (that is what resumed this thread); its report is final.
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return {.pid = -1, .error = describeFailure(request, state.failed) + ": " + g_strerror(state.error)};
  }
  return {.pid = pid, .error = {}};
}

}  // namespace pellix::host::linux_host
