/*
 * Makes the Linux child processes and pipes behind the ProcessSystem interface, handing every
 * child the same stored environment and the one shared registry.
 */
#include "host/linux/process_system.h"

#include <utility>

#include "host/linux/child_process.h"
#include "host/linux/pipe.h"

namespace pellix::host::linux_host {

LinuxProcessSystem::LinuxProcessSystem(Environment startupEnvironment, ProcessRegistry& registry)
    : startupEnvironment_(std::move(startupEnvironment)), registry_(registry) {}

std::unique_ptr<ChildProcess> LinuxProcessSystem::makeChildProcess() {
  return makeLinuxChildProcess(startupEnvironment_, registry_);
}

std::unique_ptr<Pipe> LinuxProcessSystem::makePipe() { return std::make_unique<LinuxPipe>(); }

// Returns a copy of the stored snapshot, so variables set in the process after construction do not
// appear in it.
Environment LinuxProcessSystem::environment() const { return startupEnvironment_; }

}  // namespace pellix::host::linux_host
