#include "host/windows/command_line.h"

#include <utility>

namespace pellix::host::windows_host {

namespace {

constexpr char kHelp[] =
    "Usage:\n"
    "  pellix [OPTION…] [LINK…]\n"
    "\n"
    "Runs the Pellix desktop shell, which starts the Pellix server and opens its page in\n"
    "the default browser. LINKs are pellix:// or quorvane:// URLs: they go to the Pellix\n"
    "that runs already, or to a new one once its server is ready. Without arguments while\n"
    "Pellix runs, its page opens again.\n"
    "\n"
    "Options:\n"
    "  -h, --help       Show this help and exit\n"
    "  --version        Show the version and exit\n"
    "  --open           Open the Pellix page again from the running Pellix (starts Pellix when none runs)\n"
    "  --quit           Quit the running Pellix\n"
    "\n"
    "Exit status: 0 on success; 1 when Pellix could not start or the running Pellix\n"
    "could not be reached; 2 for a refused argument.";

}  // namespace

CommandLine parseCommandLine(const std::vector<std::string>& arguments) {
  ParsedOptions options;
  bool optionsEnded = false;
  for (const std::string& argument : arguments) {
    if (optionsEnded || argument.empty() || argument[0] != '-' || argument == "-") {
      options.links.push_back(argument);
    } else if (argument == "--") {
      optionsEnded = true;
    } else if (argument == "--help" || argument == "-h") {
      options.help = true;
    } else if (argument == "--version") {
      options.version = true;
    } else if (argument == "--open") {
      options.open = true;
    } else if (argument == "--quit") {
      options.quit = true;
    } else {
      return refusedCommandLine("Unknown option " + argument);
    }
  }

  options.helpText = kHelp;
  return decideCommandLine(std::move(options));
}

std::wstring quoteArgument(const std::wstring& argument) {
  if (argument.empty()) return L"\"\"";
  if (argument.find_first_of(L" \t\"") == std::wstring::npos) return argument;
  std::wstring quoted = L"\"";
  std::size_t backslashes = 0;
  for (const wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes count as escapes only before a quote: there each is doubled and the quote escaped.
    quoted.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    quoted += c;
  }
  // Before the closing quote, too.
  quoted.append(backslashes * 2, L'\\');
  quoted += L'"';
  return quoted;
}

std::wstring buildCommandLine(const std::wstring& program, const std::vector<std::wstring>& arguments) {
  std::wstring line = L"\"" + program + L"\"";
  for (const std::wstring& argument : arguments) {
    line += L' ';
    line += quoteArgument(argument);
  }
  return line;
}

}  // namespace pellix::host::windows_host
