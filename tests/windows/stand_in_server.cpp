// A stand-in for the desktop server, as a Windows program (Node.js does not run under Wine). It keeps the
// server's side of the contract with the shell: it takes the script path as its argument and reads nothing
// from it, listens on 127.0.0.1 at a port the system picks, writes the readiness banner with that port on
// standard output, answers POST /api/protocol-handler with 204, and exits when its standard input ends.
//
// It records what happened, one line each, in the file named by PELLIX_STAND_IN_LOG (by default
// stand_in.log beside itself): "start <argument>", "link <body>", "input ended".
//
// PELLIX_STAND_IN_MODE changes what it does:
//   crash      exits with status 3 at once, before the banner
//   stubborn   starts a copy of itself in mode "sleep" (a process of the server's tree) and keeps running
//              after its input ends
//   sleep      keeps running and does nothing else
//   slow       takes 1.5 s to leave after its input ends, as a server finishing its work does
//   refuse-links  writes "stand-in: refusing links" on standard error, and answers each link with 500
#include <winsock2.h>
#include <ws2tcpip.h>
// clang-format off
#include <windows.h>
// clang-format on

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace {

constexpr char kBanner[] = "Quorvane Desktop running successfully on http://127.0.0.1:";

std::mutex logMutex;
std::wstring logPath;

std::wstring variable(const wchar_t* name) {
  wchar_t value[4096];
  const DWORD length = GetEnvironmentVariableW(name, value, 4096);
  return length > 0 && length < 4096 ? std::wstring(value, length) : std::wstring();
}

std::wstring ownPath() {
  wchar_t path[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  return std::wstring(path, length);
}

std::string utf8(const std::wstring& text) {
  if (text.empty()) return {};
  const int length =
      WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string result(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), length, nullptr, nullptr);
  return result;
}

void record(const std::string& line) {
  const std::lock_guard<std::mutex> lock(logMutex);
  const HANDLE file = CreateFileW(logPath.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  const std::string text = line + "\n";
  DWORD written = 0;
  WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(file);
}

void writeOut(const std::string& text) {
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

void startSleepingCopy() {
  SetEnvironmentVariableW(L"PELLIX_STAND_IN_MODE", L"sleep");
  std::wstring commandLine = L"\"" + ownPath() + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  if (CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  }
  SetEnvironmentVariableW(L"PELLIX_STAND_IN_MODE", L"stubborn");
}

// Reads one request: the head up to the blank line, then Content-Length bytes of body.
bool readRequest(SOCKET client, std::string& head, std::string& body) {
  std::string data;
  char buffer[4096];
  std::size_t headEnd = std::string::npos;
  while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
    const int got = recv(client, buffer, sizeof(buffer), 0);
    if (got <= 0) return false;
    data.append(buffer, static_cast<std::size_t>(got));
  }
  head = data.substr(0, headEnd);
  body = data.substr(headEnd + 4);
  std::size_t length = 0;
  std::string lower = head;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::size_t field = lower.find("\r\ncontent-length:");
  if (field != std::string::npos) length = std::strtoul(head.c_str() + field + 17, nullptr, 10);
  while (body.size() < length) {
    const int got = recv(client, buffer, sizeof(buffer), 0);
    if (got <= 0) return false;
    body.append(buffer, static_cast<std::size_t>(got));
  }
  return true;
}

bool refuseLinks = false;

void serve(SOCKET client) {
  std::string head;
  std::string body;
  if (readRequest(client, head, body)) {
    std::string answer;
    if (head.rfind("POST /api/protocol-handler ", 0) == 0) {
      record("link " + body);
      answer = refuseLinks ? "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
                           : "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
    } else {
      answer = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    }
    send(client, answer.data(), static_cast<int>(answer.size()), 0);
  }
  shutdown(client, SD_SEND);
  closesocket(client);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  logPath = variable(L"PELLIX_STAND_IN_LOG");
  if (logPath.empty()) {
    const std::wstring self = ownPath();
    logPath = self.substr(0, self.find_last_of(L'\\') + 1) + L"stand_in.log";
  }
  const std::wstring mode = variable(L"PELLIX_STAND_IN_MODE");
  if (mode == L"sleep") {
    Sleep(INFINITE);
    return 0;
  }
  record("start " + (argc > 1 ? utf8(argv[1]) : std::string()));
  if (mode == L"crash") return 3;
  const bool stubborn = mode == L"stubborn";
  const bool slow = mode == L"slow";
  refuseLinks = mode == L"refuse-links";
  if (refuseLinks) {
    const std::string note = "stand-in: refusing links\n";
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), note.data(), static_cast<DWORD>(note.size()), &written, nullptr);
  }
  if (stubborn) startSleepingCopy();

  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return 1;
  const SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  int size = sizeof(address);
  if (listener == INVALID_SOCKET || bind(listener, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      listen(listener, 16) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    return 1;
  }

  std::thread([stubborn, slow] {
    char buffer[4096];
    DWORD read = 0;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof(buffer), &read, nullptr) && read > 0) {
    }
    record("input ended");
    if (slow) Sleep(1500);
    if (!stubborn) ExitProcess(0);
  }).detach();

  writeOut(std::string(kBanner) + std::to_string(ntohs(address.sin_port)) + "\n");
  for (;;) {
    const SOCKET client = accept(listener, nullptr, nullptr);
    if (client == INVALID_SOCKET) continue;
    serve(client);
  }
}
