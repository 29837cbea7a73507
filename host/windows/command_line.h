#pragma once

// The command line of `pellix.exe`: what a launch is asked to do (the same options and rules as on Linux:
// `pellix LINK…`, --open, --quit, --help, --version), and how the shell quotes the command line of a
// program it starts. Plain C++ without Windows headers.

#include <optional>
#include <string>
#include <vector>

#include "host/shared/command_line.h"
#include "host/url.h"

namespace pellix::host::windows_host {

using host::CommandLine;
using host::decideCommandLine;
using host::ParsedOptions;
using host::refusedCommandLine;

// Reads the arguments after the program name (UTF-8). Every argument is checked before anything is done,
// so a refused call has no effect at all. Options: --help (-h), --version, --open, --quit; "--" ends them.
CommandLine parseCommandLine(const std::vector<std::string>& arguments);

// One argument quoted so that CommandLineToArgvW (and the C runtime) reads it back unchanged: left alone
// when it holds no space, tab or quote; otherwise in quotes, with each quote escaped by a backslash and
// the backslashes before a quote or the closing quote doubled.
std::wstring quoteArgument(const std::wstring& argument);

// The command line for CreateProcessW: the program in quotes (a Windows path holds no quote), then each
// argument quoted.
std::wstring buildCommandLine(const std::wstring& program, const std::vector<std::wstring>& arguments);

}  // namespace pellix::host::windows_host
