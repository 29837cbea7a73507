#pragma once

#include <string>
#include <string_view>

namespace pellix::host::windows_host {

// The core speaks UTF-8; Windows speaks UTF-16. Text crosses between them only here. Invalid input becomes
// U+FFFD, never an error.
std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

// A path for a Windows call: UTF-16, with the core's '/' separators turned into '\'.
std::wstring widePath(std::string_view utf8);

// The text of a Windows error code ("Access is denied. (error 5)"); `module` may name the DLL whose
// messages hold the code (WinHTTP's).
std::string describeError(unsigned long code, const wchar_t* module = nullptr);

}  // namespace pellix::host::windows_host
