#pragma once

// Starting a program without copying the shell: the child shares the shell's memory (clone with CLONE_VM
// and CLONE_VFORK, as posix_spawn does inside the C library) and the calling thread waits until the
// child has called exec or failed. A fork would copy the page tables of a process with the GLib stack
// mapped, and the parent would then fault on every page it writes until the child has exec'd; on a slow
// machine that was a few milliseconds of every launch. Unlike posix_spawn, the steps run here include
// the parent-death signal, which no posix_spawn attribute sets.

#include <sys/types.h>

#include <string>

namespace pellix::host::linux_host {

struct SpawnRequest {
  const char* executable = nullptr;  // an absolute path; not looked up on the PATH
  char* const* arguments = nullptr;  // argv, ending in nullptr
  char* const* environment = nullptr;
  const char* workingDirectory = nullptr;  // nullptr: the caller's
  int standardInput = -1;                  // a descriptor for the child's 0, or -1 to inherit it
  int standardOutput = -1;                 // the same for 1; standard error is always inherited
};

struct SpawnResult {
  pid_t pid = -1;     // the child, which the caller must reap; -1 if nothing runs
  std::string error;  // why nothing runs
};

// Starts `request.executable` in a child that
// - has every signal at its default action and none blocked (an ignored disposition and the mask
//   would survive exec, and the shell ignores SIGPIPE),
// - leads a process group of its own (a Ctrl-C in the terminal reaches only the shell),
// - gets SIGTERM when the calling thread ends (if the shell is killed; checked once after arming, for a
//   shell that died before),
// - has only the three standard streams open after exec.
// A child that cannot enter the folder or exec the program has ended (and been reaped) when this
// returns, with the reason in `error`. Call it from the thread that should count as the parent for the
// parent-death signal.
SpawnResult spawnChild(const SpawnRequest& request);

}  // namespace pellix::host::linux_host
