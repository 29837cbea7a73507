#include "host/windows/console_companion.h"

#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

#include "host/localized.h"
#include "host/windows/command_line.h"
#include "host/windows/windows_handle.h"
#include "host/windows/windows_text.h"

namespace pellix::host::windows_host {

namespace {

// Ctrl-C and Ctrl-Break are pellix.exe's to answer: sharing the console, it gets them too and quits in order,
// and this program reports its end.
BOOL WINAPI leaveControlToPellix(DWORD event) { return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT; }

// The handle as pellix.exe gets it: a copy it inherits for a file or pipe; none for a console, which it
// attaches to itself (a program of the GUI subsystem writes to a console only once attached).
UniqueHandle handedOn(DWORD which) {
  const HANDLE handle = GetStdHandle(which);
  DWORD mode = 0;
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE || GetConsoleMode(handle, &mode)) return {};
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
    return {};
  }
  return UniqueHandle(copy);
}

void writeError(const std::string& line) {
  const std::string text = line + "\n";
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

std::string cannotStart(const std::wstring& program, DWORD error) {
  return "pellix: " + fillIn(localized("cannot start %s: error %s"), {narrow(program), std::to_string(error)});
}

}  // namespace

std::wstring companionCommandLine(const std::wstring& program, std::wstring_view raw) {
  return L"\"" + program + L"\"" + std::wstring(argumentsText(raw));
}

int runConsoleCompanion() {
  std::wstring self(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
    if (length < self.size()) {
      self.resize(length);
      break;
    }
    self.resize(self.size() * 2);
  }
  const std::wstring program = std::filesystem::path(self).replace_extension(L".exe").native();
  std::wstring command = companionCommandLine(program, GetCommandLineW());

  const UniqueHandle output = handedOn(STD_OUTPUT_HANDLE);
  const UniqueHandle error = handedOn(STD_ERROR_HANDLE);
  std::vector<HANDLE> inherited;
  for (const UniqueHandle* handle : {&output, &error}) {
    if (handle->valid()) inherited.push_back(handle->get());
  }
  // Only these copies are inherited, no other handle of this program.
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> storage(size);
  auto* const attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size)) {
    writeError(cannotStart(program, GetLastError()));
    return 1;
  }
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof(startup);
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdOutput = output.get();
  startup.StartupInfo.hStdError = error.get();
  if (!inherited.empty()) {
    UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                              inherited.size() * sizeof(HANDLE), nullptr, nullptr);
    startup.lpAttributeList = attributes;
  }

  SetConsoleCtrlHandler(&leaveControlToPellix, TRUE);
  PROCESS_INFORMATION info{};
  const BOOL started =
      CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, inherited.empty() ? FALSE : TRUE,
                     EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr, &startup.StartupInfo, &info);
  const DWORD startError = GetLastError();
  DeleteProcThreadAttributeList(attributes);
  if (!started) {
    writeError(cannotStart(program, startError));
    return 1;
  }
  const UniqueHandle process(info.hProcess);
  CloseHandle(info.hThread);
  WaitForSingleObject(process.get(), INFINITE);
  DWORD status = 1;
  GetExitCodeProcess(process.get(), &status);
  return static_cast<int>(status);
}

}  // namespace pellix::host::windows_host
