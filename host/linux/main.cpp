// Process entry on Linux: the platform's application object from the command line, then the run every
// platform shares.
#include "host/linux/platform.h"
#include "host/linux/step_stamp.h"
#include "shell/run_pellix.h"

int main(int argc, char** argv) {
  pellix::host::linux_host::stepStamp("main");
  const int status = [&] {
    pellix::host::linux_host::LinuxPlatform platform(argc, argv);
    return pellix::runPellix(platform);
  }();
  pellix::host::linux_host::stepStamp("exit");
  return status;
}
