/*
 * Finds the running executable and its resources, tests files, and writes lines to the standard
 * handles. Paths come and go as UTF-8 and are turned into UTF-16 for the Windows calls. Both
 * bundle paths rest on modulePath(), and the error log falls back on writeStandardLine() when it
 * has no log file.
 */
#include "host/windows/system.h"

#include <windows.h>

#include <filesystem>

#include "host/windows/windows_text.h"

namespace pellix::host::windows_host {

namespace {

// GetModuleFileNameW cuts a path that does not fit and returns the full buffer size, so only a
// smaller length proves the path whole. Until then the buffer doubles: 260, 520, 1040 characters.
// Empty when the call fails.
std::optional<std::wstring> modulePath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return std::nullopt;
    if (length < path.size()) {
      path.resize(length);
      return path;
    }
    path.resize(path.size() * 2);
  }
}

bool isHandle(HANDLE handle) { return handle != nullptr && handle != INVALID_HANDLE_VALUE; }

}  // namespace

std::optional<std::string> ExecutableBundle::executablePath() const {
  const std::optional<std::wstring> path = modulePath();
  if (!path) return std::nullopt;
  return narrow(*path);
}

std::optional<std::string> ExecutableBundle::resourcePath() const {
  const std::optional<std::wstring> path = modulePath();
  if (!path) return std::nullopt;
  return narrow((std::filesystem::path(*path).parent_path() / L"resources").native());
}

std::string WindowsFileSystem::executableFile(const std::string& path) const {
  std::wstring wide = widePath(path);
  // "v1.2\node" becomes "v1.2\node.exe", as a dot in a folder's name does not count; "tool.cmd"
  // stays as it is.
  if (!std::filesystem::path(wide).filename().has_extension()) wide += L".exe";
  return narrow(wide);
}

bool WindowsFileSystem::isExecutableFile(const std::string& path) const {
  std::wstring wide = widePath(path);
  std::filesystem::path name = std::filesystem::path(wide).filename();
  // Must follow the same rule as executableFile(), so that the file tested is the file started.
  // The comparison ignores case: "NODE.EXE" passes, while "tool.cmd" is refused without a look at
  // the disk.
  if (!name.has_extension())
    wide += L".exe";
  else if (_wcsicmp(name.extension().c_str(), L".exe") != 0)
    return false;
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool WindowsFileSystem::fileExists(const std::string& path) const {
  return GetFileAttributesW(widePath(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool writeStandardLine(unsigned long which, std::string_view text) {
  const HANDLE handle = GetStdHandle(which);
  if (!isHandle(handle)) return false;
  const std::string line = std::string(text) + "\n";
  DWORD mode = 0;
  // GetConsoleMode succeeds only on a console, which is how a redirected handle is told apart.
  if (GetConsoleMode(handle, &mode)) {
    const std::wstring wide = widen(line);
    DWORD written = 0;
    return WriteConsoleW(handle, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr) != FALSE;
  }
  std::size_t offset = 0;
  // WriteFile may take only part of the bytes, so each round goes on from what was written.
  while (offset < line.size()) {
    DWORD written = 0;
    if (!WriteFile(handle, line.data() + offset, static_cast<DWORD>(line.size() - offset), &written, nullptr)) {
      return false;
    }
    offset += written;
  }
  return true;
}

void WindowsErrorLog::writeLine(std::string_view text) {
  OutputDebugStringW(widen(std::string(text) + "\n").c_str());
  if (log_ != nullptr) {
    log_->writeLine(text);
  } else {
    writeStandardLine(STD_ERROR_HANDLE, text);
  }
}

bool hasStandardError() {
  const HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
  // A handle value alone proves little: GetFileType also gives FILE_TYPE_UNKNOWN for one that is
  // no longer valid.
  return isHandle(handle) && GetFileType(handle) != FILE_TYPE_UNKNOWN;
}

}  // namespace pellix::host::windows_host
