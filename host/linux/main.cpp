// Process entry on Linux: the platform's application object from the command line, then the run every
// platform shares.
#include "host/linux/platform.h"
#include "shell/run_pellix.h"

int main(int argc, char** argv) {
  pellix::host::linux_host::LinuxPlatform platform(argc, argv);
  return pellix::runPellix(platform);
}
