#pragma once

#include "host/linux/process_registry.h"
#include "host/process.h"

namespace pellix::host::linux_host {

// Child processes started by spawnChild (child_spawn.h) and pipes whose read ends are watched on the main loop.
// The exit of a child is observed on the thread that runs the default GLib main context.
class LinuxProcessSystem final : public ProcessSystem {
 public:
  // `startupEnvironment` is the environment the shell was started with, before the program set any
  // variable for its own libraries. `registry` (process_registry.h) must outlive the child processes.
  LinuxProcessSystem(Environment startupEnvironment, ProcessRegistry& registry);

  std::unique_ptr<ChildProcess> makeChildProcess() override;
  std::unique_ptr<Pipe> makePipe() override;
  Environment environment() const override;

 private:
  Environment startupEnvironment_;
  ProcessRegistry& registry_;
};

}  // namespace pellix::host::linux_host
