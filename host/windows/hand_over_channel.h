#pragma once

#include <memory>
#include <string>

#include "host/shared/instance_launch.h"
#include "host/windows/instance_lock.h"

namespace pellix::host::windows_host {

// The launch protocol's hand-over channel on Windows (host/shared/instance_launch.h), as a launch that finds
// the instance lock held uses it: the hand-over pipe (host/windows/hand_over_pipe.h, the instance's end).

// The pipe as the shared launch protocol's hand-over channel. A connection names the process that serves the
// pipe (GetNamedPipeServerProcessId), so --quit waits for that process to end. A pipe whose server is not a
// process of this user in this session is not the instance: no connection.
class PipeChannel final : public host::HandOverChannel {
 public:
  explicit PipeChannel(InstanceNames names) : names_(std::move(names)) {}
  std::unique_ptr<host::HandOverPeer> connect() override;

 private:
  InstanceNames names_;
};

}  // namespace pellix::host::windows_host
