#pragma once

#include <memory>

#include "host/main_queue.h"
#include "host/process.h"
#include "host/windows/windows_log.h"

namespace pellix::host::windows_host {

// Makes child processes and pipes; the environment is the shell's own (GetEnvironmentStringsW).
class WindowsProcessSystem final : public ProcessSystem {
 public:
  // With `errorLog`, children write their standard error there (the shell has none of its own).
  explicit WindowsProcessSystem(MainQueue& queue, RotatingLogFile* errorLog = nullptr)
      : queue_(queue), errorLog_(errorLog) {}
  std::unique_ptr<ChildProcess> makeChildProcess() override;
  std::unique_ptr<Pipe> makePipe() override;
  Environment environment() const override;

 private:
  MainQueue& queue_;
  RotatingLogFile* errorLog_;
};

}  // namespace pellix::host::windows_host
