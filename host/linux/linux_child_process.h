#pragma once

#include <memory>

#include "host/process.h"

namespace pellix::host::linux_host {

// A child process started with GSubprocess, whose standard streams are pipes made by LinuxProcessSystem
// (LinuxPipe); launch() fails for a configuration that names a pipe of another kind.
//
// launch() must be called on the main thread, which runs the default GLib main context: the child's
// parent-death signal is tied to the thread that forks it, and its exit is observed on that context.
std::unique_ptr<ChildProcess> makeLinuxChildProcess();

}  // namespace pellix::host::linux_host
