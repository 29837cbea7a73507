#pragma once

// The command line of `pellix.exe`: what a launch is asked to do (the same options and rules as on Linux:
// `pellix LINK…`, --open, --quit, --help, --version), and how the shell quotes the command line of a
// program it starts. Plain C++ without Windows headers.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/shared/command_line.h"
#include "host/url.h"

namespace pellix::host::windows_host {

using host::CommandLine;
using host::decideCommandLine;
using host::ParsedOptions;
using host::refusedCommandLine;

// The option that the registered link command puts before the link: `"…\pellix.exe" --single-argument %1`.
// Windows puts a link's text in place of %1 as it is, quotes and spaces included, so Windows' own rules
// would let a crafted link add options or other links. Everything after this option (and the one space after
// it) on the raw command line is one argument instead, whatever it holds, as Chromium reads its own link
// command.
inline constexpr char kSingleArgument[] = "--single-argument";

// The raw command line `raw` after the program name, from the space or tab that ends the name (empty when
// nothing follows it). The name ends as the C runtime reads it: at the first space or tab outside quotes.
std::wstring_view argumentsText(std::wstring_view raw);

// The arguments after the program name: `split` (the C runtime's reading of the raw command line `raw`),
// unless the first of them is --single-argument. Then they are that option and the rest of `raw` after it,
// unchanged, as one argument; no argument follows the option when nothing does in `raw`, or when `raw` does
// not hold the option right after the program name, without quotes.
std::vector<std::wstring> launchArguments(std::wstring_view raw, std::vector<std::wstring> split);

// Reads the arguments after the program name (UTF-8). Every argument is checked before anything is done,
// so a refused call has no effect at all. Options: --help (-h), --version, --open, --quit; "--" ends them.
// A first argument --single-argument must be followed by exactly one argument, which is a link, never an
// option; it comes with no other argument.
CommandLine parseCommandLine(const std::vector<std::string>& arguments);

// One argument quoted so that CommandLineToArgvW (and the C runtime) reads it back unchanged: left alone
// when it holds no space, tab or quote; otherwise in quotes, with each quote escaped by a backslash and
// the backslashes before a quote or the closing quote doubled.
std::wstring quoteArgument(const std::wstring& argument);

// The command line for CreateProcessW: the program in quotes (a Windows path holds no quote), then each
// argument quoted.
std::wstring buildCommandLine(const std::wstring& program, const std::vector<std::wstring>& arguments);

}  // namespace pellix::host::windows_host
