// Process entry: the platform's application object, the one delegate, and the event loop.
#include <memory>

#include "host/linux/platform.h"
#include "shell/pellix_app.h"

int main(int argc, char** argv) {
  pellix::host::linux_host::LinuxPlatform application(argc, argv);
  // Owns the delegate for the whole run; the application object only refers to it.
  const auto delegate = std::make_shared<pellix::PellixApp>(application.host());
  application.application().setDelegate(delegate);
  const int status = application.run();
  return status != 0 ? status : delegate->exitStatus();
}
