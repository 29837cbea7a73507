// A child for the Windows host's tests, one behaviour per mode (the first argument):
//   echo                copies standard input to standard output until the end of input, exits 0
//   exit N              exits with status N
//   args                writes each further argument, UTF-8, on a line of its own
//   env NAME...         writes the value of each variable NAME on a line, or "(unset)"
//   handle N            writes "inherited" when N is a valid handle in this process, else "not inherited"
//   ignore-input        reads standard input to its end, then keeps running
//   input-end           reads standard input to its end, writes "input ended", exits 0
//   grandchild          starts this program in mode "sleep", writes its process id, and exits 0
//   sleep               keeps running
//   break               writes "ready", and on CTRL_BREAK_EVENT writes "break" and exits 7
//   end-session CLASS [cancel]
//                       ends the session for the top-level window of class CLASS as Windows does: sends
//                       WM_QUERYENDSESSION, writes its answer ("yes" or "no"), then sends WM_ENDSESSION and
//                       writes "ended" once the window has handled it; exits 1 when no such window exists.
//                       With "cancel", another program cancels the end: WM_ENDSESSION says FALSE
//   post CLASS MESSAGE WPARAM LPARAM
//                       posts the message (numbers) to the top-level window of class CLASS; exits 1 when
//                       no such window exists
//   detached PROGRAM ARGUMENT...
//                       runs PROGRAM with no standard handles at all, as Explorer or a link starts a program
//                       of the GUI subsystem, waits for its end and writes its exit status
//   open-link COMMAND LINK
//                       opens LINK as Windows does with a URL scheme's registered COMMAND: puts LINK's text in
//                       place of %1 as it is, runs the command line with CreateProcessW (this program's
//                       standard handles passed on), waits for its end, and exits with its status
//   squat [PIPE]        creates the named pipe PIPE (by default the one Pellix's instance of this user and
//                       session would create) first, writes "ready", and answers "ACK" to every client
//                       without reading it, as a program squatting on a guessable name would
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <cstdio>
#include <cstdlib>
#include <string>

#include "host/windows/instance_lock.h"

namespace {

void write(const std::string& text) {
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

std::string utf8(const wchar_t* text) {
  const int length = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string result(static_cast<std::size_t>(length > 0 ? length - 1 : 0), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, result.data(), length, nullptr, nullptr);
  return result;
}

void drainInput() {
  char buffer[4096];
  DWORD read = 0;
  while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof(buffer), &read, nullptr) && read > 0) {
  }
}

BOOL WINAPI onControl(DWORD event) {
  if (event != CTRL_BREAK_EVENT) return FALSE;
  write("break\n");
  ExitProcess(7);
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  const std::wstring mode = argc > 1 ? argv[1] : L"";
  if (mode == L"echo") {
    char buffer[4096];
    DWORD read = 0;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof(buffer), &read, nullptr) && read > 0) {
      write(std::string(buffer, read));
    }
    return 0;
  }
  if (mode == L"exit" && argc > 2) return _wtoi(argv[2]);
  if (mode == L"args") {
    for (int i = 2; i < argc; ++i) write(utf8(argv[i]) + "\n");
    return 0;
  }
  if (mode == L"env") {
    static wchar_t value[32767];
    for (int i = 2; i < argc; ++i) {
      const DWORD length = GetEnvironmentVariableW(argv[i], value, 32767);
      write(length == 0 ? std::string("(unset)\n") : utf8(value) + "\n");
    }
    return 0;
  }
  if (mode == L"handle" && argc > 2) {
    const auto value = static_cast<std::uintptr_t>(std::wcstoull(argv[2], nullptr, 10));
    DWORD flags = 0;
    const bool valid = GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags) != FALSE;
    write(valid ? "inherited\n" : "not inherited\n");
    return 0;
  }
  if (mode == L"input-end") {
    drainInput();
    write("input ended\n");
    return 0;
  }
  if (mode == L"ignore-input") {
    drainInput();
    Sleep(INFINITE);
  }
  if (mode == L"grandchild") {
    wchar_t path[MAX_PATH];
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring command = L"\"" + std::wstring(path) + L"\" sleep";
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(path, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info)) return 3;
    write(std::to_string(info.dwProcessId) + "\n");
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    return 0;
  }
  if (mode == L"sleep") Sleep(INFINITE);
  if (mode == L"end-session" && argc > 2) {
    const HWND window = FindWindowW(argv[2], nullptr);
    if (window == nullptr) return 1;
    DWORD_PTR answer = 0;
    SendMessageTimeoutW(window, WM_QUERYENDSESSION, 0, 0, SMTO_BLOCK, 10000, &answer);
    write(answer != 0 ? "yes\n" : "no\n");
    const bool cancelled = argc > 3 && std::wstring(argv[3]) == L"cancel";
    SendMessageTimeoutW(window, WM_ENDSESSION, answer != 0 && !cancelled ? TRUE : FALSE, 0, SMTO_BLOCK, 20000, &answer);
    write("ended\n");
    return 0;
  }
  if (mode == L"post" && argc > 5) {
    const HWND window = FindWindowW(argv[2], nullptr);
    if (window == nullptr) return 1;
    const auto number = [](const wchar_t* text) { return std::wcstoull(text, nullptr, 0); };
    return PostMessageW(window, static_cast<UINT>(number(argv[3])), static_cast<WPARAM>(number(argv[4])),
                        static_cast<LPARAM>(number(argv[5])))
               ? 0
               : 2;
  }
  if (mode == L"detached" && argc > 2) {
    std::wstring command;
    for (int i = 2; i < argc; ++i) command += (i > 2 ? L" \"" : L"\"") + std::wstring(argv[i]) + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(argv[2], command.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr, nullptr, &startup,
                        &info)) {
      return 3;
    }
    WaitForSingleObject(info.hProcess, INFINITE);
    DWORD status = 0;
    GetExitCodeProcess(info.hProcess, &status);
    write(std::to_string(status) + "\n");
    return 0;
  }
  if (mode == L"open-link" && argc > 3) {
    std::wstring command = argv[2];
    const std::size_t placeholder = command.find(L"%1");
    if (placeholder == std::wstring::npos) return 4;
    command.replace(placeholder, 2, argv[3]);
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info))
      return 3;
    WaitForSingleObject(info.hProcess, INFINITE);
    DWORD status = 0;
    GetExitCodeProcess(info.hProcess, &status);
    return static_cast<int>(status);
  }
  if (mode == L"squat") {
    const std::wstring name =
        argc > 2 ? std::wstring(argv[2]) : pellix::host::windows_host::InstanceNames::forCurrentUser().pipe;
    const HANDLE pipe =
        CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE,
                         PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) return 3;
    write("ready\n");
    for (;;) {
      if (ConnectNamedPipe(pipe, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED) {
        DWORD written = 0;
        WriteFile(pipe, "ACK", 3, &written, nullptr);
        FlushFileBuffers(pipe);
      }
      DisconnectNamedPipe(pipe);
    }
  }
  if (mode == L"break") {
    SetConsoleCtrlHandler(onControl, TRUE);
    write("ready\n");
    Sleep(INFINITE);
  }
  return 64;
}
