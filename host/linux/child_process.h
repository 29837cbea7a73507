#pragma once

#include <memory>

#include "host/linux/process_registry.h"
#include "host/process.h"

namespace pellix::host::linux_host {

// A child process started with spawnChild (child_spawn.h), whose standard streams are pipes made by LinuxProcessSystem
// (LinuxPipe); launch() fails for a configuration that names a pipe of another kind.
//
// launch() must be called on the main thread, which runs the default GLib main context: the child's
// parent-death signal is tied to the thread that starts it, and its exit is observed on that context.
// launch() also makes the shell a child subreaper (see process_tree.h).
//
// `shellEnvironment` is the environment the shell's other programs (the browser) are started with: the
// variables in which the child's environment differs from it, and from the shell's own, tell the
// child's descendants from them.
// `registry` keeps the books on the shell's processes (process_registry.h) and must outlive the child process
// object and the main loop's run.
std::unique_ptr<ChildProcess> makeLinuxChildProcess(Environment shellEnvironment, ProcessRegistry& registry);

}  // namespace pellix::host::linux_host
