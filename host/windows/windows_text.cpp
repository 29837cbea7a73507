/*
 * Both conversions call Windows twice, first for the length and then to fill a string of exactly
 * that size; paths and error texts build on them.
 */
#include "host/windows/windows_text.h"

#include <windows.h>

#include <algorithm>

namespace pellix::host::windows_host {

std::wstring widen(std::string_view utf8) {
  // Windows treats a zero length as an error, so empty text returns before the call.
  if (utf8.empty()) return {};
  const int size = static_cast<int>(utf8.size());
  const int length = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
  std::wstring result(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, result.data(), length);
  return result;
}

std::string narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  const int size = static_cast<int>(utf16.size());
  // The explicit size means the view needs no terminator and none is counted: one euro sign gives
  // 3 bytes.
  const int length = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), size, nullptr, 0, nullptr, nullptr);
  std::string result(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, utf16.data(), size, result.data(), length, nullptr, nullptr);
  return result;
}

std::wstring widePath(std::string_view utf8) {
  std::wstring path = widen(utf8);
  std::replace(path.begin(), path.end(), L'/', L'\\');
  return path;
}

std::string describeError(unsigned long code, const wchar_t* module) {
  wchar_t* buffer = nullptr;
  DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  HMODULE source = nullptr;
  if (module != nullptr) {
    source = GetModuleHandleW(module);
    // The system flag stays set, so a code the module lacks is still looked up in the system's
    // messages.
    if (source != nullptr) flags |= FORMAT_MESSAGE_FROM_HMODULE;
  }
  // Windows allocates the text and stores its address in `buffer`, hence the cast and the
  // LocalFree after the copy.
  const DWORD length = FormatMessageW(flags, source, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text = length > 0 ? narrow(std::wstring_view(buffer, length)) : std::string();
  if (buffer != nullptr) LocalFree(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  // Without a message, code 5 reads "error (error 5)".
  if (text.empty()) text = "error";
  return text + " (error " + std::to_string(code) + ")";
}

}  // namespace pellix::host::windows_host
