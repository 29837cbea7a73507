// Process entry on Windows: the parent's console joined and the UTF-16 arguments made UTF-8, then the run
// every platform shares. A program of the GUI subsystem (no console window of its own); started from a
// console, it writes its lines there.
#include <windows.h>

#include <string>
#include <utility>
#include <vector>

#include "host/windows/command_line.h"
#include "host/windows/console.h"
#include "host/windows/platform.h"
#include "host/windows/windows_text.h"
#include "shell/run_pellix.h"

int wmain(int argc, wchar_t** argv) {
  pellix::host::windows_host::attachParentConsole();
  std::vector<std::string> arguments;
  // The registered link command's link comes as the rest of the raw command line, never split by Windows'
  // rules (command_line.h).
  for (const std::wstring& argument : pellix::host::windows_host::launchArguments(
           GetCommandLineW(), std::vector<std::wstring>(argv + 1, argv + argc))) {
    arguments.push_back(pellix::host::windows_host::narrow(argument));
  }

  pellix::host::windows_host::WindowsPlatform platform(std::move(arguments));
  return pellix::runPellix(platform);
}
