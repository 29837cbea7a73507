/*
 * Turns a launch's raw and split command line into one decision, and builds the command line of a
 * program the shell starts. launchArguments goes back to the raw text, through argumentsText, when
 * the first split argument is the single-argument option; parseCommandLine then looks for that
 * option at the front. Parsing ends in refusedCommandLine or decideCommandLine. In the other
 * direction, buildCommandLine joins arguments that quoteArgument has escaped.
 */
#include "host/windows/command_line.h"

#include <algorithm>
#include <utility>

#include "host/localized.h"
#include "host/windows/windows_text.h"

namespace pellix::host::windows_host {

std::wstring_view argumentsText(std::wstring_view raw) {
  bool quoted = false;
  for (std::size_t position = 0; position < raw.size(); ++position) {
    const wchar_t c = raw[position];
    // A quote only toggles the state, and a backslash before it has no effect: `"C:\a b\p.exe" x`
    // yields ` x`, leading space included.
    if (c == L'"') quoted = !quoted;
    if (!quoted && (c == L' ' || c == L'\t')) return raw.substr(position);
  }
  return {};
}

std::vector<std::wstring> launchArguments(std::wstring_view raw, std::vector<std::wstring> split) {
  const std::wstring option = widen(kSingleArgument);
  if (split.empty() || split.front() != option) return split;
  std::wstring_view rest = argumentsText(raw);
  // With only blanks left the search returns npos, which min cuts to the size so that
  // remove_prefix stays in range.
  rest.remove_prefix(std::min(rest.find_first_not_of(L" \t"), rest.size()));
  std::vector<std::wstring> arguments{option};
  // The option, unquoted, then the one space or tab that Windows' command puts before %1.
  if (rest.substr(0, option.size()) != option || rest.size() <= option.size() + 1) return arguments;
  const wchar_t separator = rest[option.size()];
  if (separator != L' ' && separator != L'\t') return arguments;
  // Just one separator is dropped, so a second space stays at the front of the link.
  arguments.emplace_back(rest.substr(option.size() + 1));
  return arguments;
}

CommandLine parseCommandLine(const std::vector<std::string>& arguments) {
  ParsedOptions options;
  if (!arguments.empty() && arguments.front() == kSingleArgument) {
    // The whole text is the one link or nothing: it is never read for options, and never split.
    if (arguments.size() != 2) return refusedCommandLine(std::string(kSingleArgument) + " takes exactly one link");
    options.links.push_back(arguments.back());
    return decideCommandLine(std::move(options));
  }
  bool optionsEnded = false;
  for (const std::string& argument : arguments) {
    // An empty argument and a lone "-" count as links, and so does "--quit" once "--" has been
    // read.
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
      return refusedCommandLine(fillIn(localized("Unknown option %s"), {argument}));
    }
  }

  return decideCommandLine(std::move(options));
}

std::wstring quoteArgument(const std::wstring& argument) {
  if (argument.empty()) return L"\"\"";
  if (argument.find_first_of(L" \t\"") == std::wstring::npos) return argument;
  std::wstring quoted = L"\"";
  // Backslashes are held back as a count until the next character shows whether they must be
  // doubled: `a "b\` becomes `"a \"b\\"`.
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
