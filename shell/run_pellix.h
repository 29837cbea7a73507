#pragma once

#include <memory>
#include <optional>

#include "shell/pellix_app.h"

namespace pellix {

// The run every platform's entry makes once it has built its platform (LinuxPlatform, WindowsPlatform): the
// launch's decision first (a launch that prints its help, hands its work over or asks the instance to quit
// makes no delegate), then the one delegate handed to the application object, then the event loop. Returns
// the process's exit status: the decision's, the loop's when it failed, else the delegate's.
template <typename Platform>
int runPellix(Platform& platform) {
  if (const std::optional<int> status = platform.decide()) return *status;
  // Owns the delegate for the whole run; the application object only refers to it.
  const auto delegate = std::make_shared<PellixApp>(platform.host());
  platform.application().setDelegate(delegate);
  const int status = platform.run();
  return status != 0 ? status : delegate->exitStatus();
}

}  // namespace pellix
