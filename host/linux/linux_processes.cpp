/*
 * Holds the environment it is constructed with and hands it out by value.
 */
#include "host/linux/linux_processes.h"

namespace pellix::host::linux_host {

LinuxProcessSystem::LinuxProcessSystem(Environment startupEnvironment)
    : startupEnvironment_(std::move(startupEnvironment)) {}

std::unique_ptr<ChildProcess> LinuxProcessSystem::makeChildProcess() { return nullptr; }

std::unique_ptr<Pipe> LinuxProcessSystem::makePipe() { return nullptr; }

// LinuxPlatform captures this before setting GDK_GL, so that setting does not show here.
Environment LinuxProcessSystem::environment() const { return startupEnvironment_; }

}  // namespace pellix::host::linux_host
