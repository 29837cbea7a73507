#pragma once

// `pellix.com`, the console companion of the GUI program pellix.exe. cmd and PowerShell neither wait for a
// program of the GUI subsystem nor take its exit status, and its output lands around their next prompt.
// Typed as `pellix`, the companion is found first (PATHEXT lists .COM before .EXE): a console program that
// runs pellix.exe beside it with the same raw arguments, waits for its end and ends with its status. Desktop
// launches (the Start menu, links, Explorer) run pellix.exe itself and never open a console.

#include <string>
#include <string_view>

namespace pellix::host::windows_host {

// The command line that runs `program` with the arguments of the raw command line `raw`, unchanged (so that
// --single-argument reads the same text as when pellix.exe is run directly).
std::wstring companionCommandLine(const std::wstring& program, std::wstring_view raw);

// Runs pellix.exe from the folder of this program and returns its exit status once it has ended (1, with a
// line on standard error, when it cannot be started). Its standard output and error go to this program's
// own: a file or pipe is handed on, so that its lines arrive there in the order it writes them; on a console
// it attaches to this program's console itself, which it shares from then on (Ctrl-C reaches it, and it quits
// in order while this program waits).
int runConsoleCompanion();

}  // namespace pellix::host::windows_host
