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

bool isAlpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(unsigned char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The authority after "//": userinfo@host:port. Brackets only around the whole host (an IP literal).
bool isValidAuthority(const std::string& authority) {
  const std::size_t at = authority.rfind('@');
  const std::string userinfo = at == std::string::npos ? std::string() : authority.substr(0, at);
  const std::string hostPort = at == std::string::npos ? authority : authority.substr(at + 1);
  if (userinfo.find_first_of("[]@") != std::string::npos) return false;
  std::string port;
  if (!hostPort.empty() && hostPort.front() == '[') {
    const std::size_t close = hostPort.find(']');
    if (close == std::string::npos || close == 1) return false;
    const std::string rest = hostPort.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return false;
    if (!rest.empty()) port = rest.substr(1);
    if (hostPort.find_first_of("[]", 1) != close) return false;
  } else {
    if (hostPort.find_first_of("[]") != std::string::npos) return false;
    const std::size_t colon = hostPort.find(':');
    if (colon != std::string::npos) port = hostPort.substr(colon + 1);
    if (port.find(':') != std::string::npos) return false;
  }
  for (const char c : port) {
    if (!isDigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace

std::optional<Url> urlFromText(const std::string& text) {
  const std::size_t colon = text.find(':');
  // Also refuses text without a scheme, which includes every text starting with '-'.
  if (colon == std::string::npos || colon == 0 || !isAlpha(static_cast<unsigned char>(text[0]))) return std::nullopt;
  for (std::size_t i = 1; i < colon; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!host::isUriCharacter(c)) return std::nullopt;
    if (c == '%' && (i + 2 >= text.size() || !isHexDigit(static_cast<unsigned char>(text[i + 1])) ||
                     !isHexDigit(static_cast<unsigned char>(text[i + 2])))) {
      return std::nullopt;
    }
  }
  // '#' may appear once: the fragment may hold '?' and '/', but no second '#'.
  const std::size_t hash = text.find('#');
  if (hash != std::string::npos && text.find('#', hash + 1) != std::string::npos) return std::nullopt;
  const std::string beforeFragment = text.substr(0, hash);
  const std::string hierarchy = beforeFragment.substr(colon + 1, beforeFragment.find('?') - colon - 1);
  if (hierarchy.rfind("//", 0) == 0) {
    const std::string authority = hierarchy.substr(2, hierarchy.find('/', 2) - 2);
    if (!isValidAuthority(authority)) return std::nullopt;
  } else if (hierarchy.find_first_of("[]") != std::string::npos) {
    return std::nullopt;
  }
  return Url(text, text.substr(0, colon));
}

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
  return decideCommandLine(std::move(options), [](const std::string& link) { return urlFromText(link).has_value(); });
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
