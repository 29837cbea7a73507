// Plays the shell for the test of the parent-death signal: launches the test server the way the shell
// does, in a mode that ignores the end of its input, and runs the main loop until it is killed.
// Arguments: node, test server script, report file. Once the server's banner has arrived, the file
// named like the report file with ".ready" appended is created: from then on the server writes nothing.
#include <glib.h>

#include <fstream>
#include <string>

#include "host/linux/process_system.h"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  pellix::host::linux_host::ProcessRegistry registry;
  pellix::host::linux_host::LinuxProcessSystem system({}, registry);
  auto input = system.makePipe();
  auto output = system.makePipe();
  auto child = system.makeChildProcess();
  pellix::host::ChildConfiguration configuration;
  configuration.executable = argv[1];
  configuration.arguments = {argv[2]};
  configuration.workingDirectory = "/";
  configuration.environment = {{"PELLIX_TEST_MODE", "ignore-eof"}, {"PELLIX_TEST_DUMP", argv[3]}};
  configuration.standardInput = input.get();
  configuration.standardOutput = output.get();
  child->configure(configuration);
  const std::string ready = std::string(argv[3]) + ".ready";
  output->fileHandleForReading().setReadabilityHandler([ready](pellix::host::FileHandle& handle) {
    if (handle.availableData().empty()) {
      handle.setReadabilityHandler(nullptr);
      return;
    }
    std::ofstream{ready};
  });
  if (!child->launch()) return 1;
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(loop);
  return 0;
}
