// Process entry on Windows: the platform's application object, the one delegate, and the message loop.
// A program of the GUI subsystem (no console window of its own); started from a console, it writes its
// lines there.
#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "host/windows/platform.h"
#include "host/windows/system.h"
#include "host/windows/windows_text.h"
#include "shell/pellix_app.h"

int wmain(int argc, wchar_t** argv) {
  pellix::host::windows_host::attachParentConsole();
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) arguments.push_back(pellix::host::windows_host::narrow(argv[i]));

  pellix::host::windows_host::WindowsPlatform platform(std::move(arguments));
  // Owns the delegate for the whole run; the application object only refers to it.
  const auto delegate = std::make_shared<pellix::PellixApp>(platform.host());
  platform.application().setDelegate(delegate);
  const int status = platform.run();
  return status != 0 ? status : delegate->exitStatus();
}
