/*
 * Makes pipes and child processes, handing each child the main queue and the optional log, and
 * turns the process's UTF-16 environment block into UTF-8 names and values.
 */
#include "host/windows/process_system.h"

#include <windows.h>

#include <cwchar>
#include <string_view>

#include "host/windows/child_process.h"
#include "host/windows/pipe.h"
#include "host/windows/windows_text.h"

namespace pellix::host::windows_host {

std::unique_ptr<ChildProcess> WindowsProcessSystem::makeChildProcess() {
  return std::make_unique<WindowsChildProcess>(queue_, errorLog_);
}

std::unique_ptr<Pipe> WindowsProcessSystem::makePipe() { return std::make_unique<WindowsPipe>(); }

Environment WindowsProcessSystem::environment() const {
  Environment environment;
  wchar_t* block = GetEnvironmentStringsW();
  if (block == nullptr) return environment;
  // The block is a run of null-terminated strings closed by an empty one, so each step skips the
  // text and its null.
  for (const wchar_t* entry = block; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
    const std::wstring_view text(entry);
    // Names may start with '=' (the per-drive directories "=C:"): the separator is the next '='.
    const std::size_t equals = text.find(L'=', 1);
    // "=C:=C:\work" splits at index 3, into "=C:" and "C:\work"; an entry without a separator is
    // skipped.
    if (equals == std::wstring_view::npos) continue;
    environment[narrow(text.substr(0, equals))] = narrow(text.substr(equals + 1));
  }
  FreeEnvironmentStringsW(block);
  return environment;
}

}  // namespace pellix::host::windows_host
