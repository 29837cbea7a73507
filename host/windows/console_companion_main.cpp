// Process entry of pellix.com, the console companion of pellix.exe (console_companion.h): a program of the
// console subsystem, so that cmd and PowerShell wait for it and take its exit status.
#include "host/windows/console_companion.h"

int wmain() { return pellix::host::windows_host::runConsoleCompanion(); }
