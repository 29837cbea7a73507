#include "host/url.h"

#include <algorithm>
#include <cstring>

#include "host/link_schemes.h"

namespace pellix::host {

namespace {

// Schemes are ASCII and compared without regard to case in ASCII alone; std::tolower follows the user's
// locale, which in a single-byte Turkish one turns 'I' into a dotless i.
char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The character classes of RFC 3986 (ASCII only; every other byte belongs to none of them).
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isUnreserved(char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool isSubDelim(char c) { return c != '\0' && std::strchr("!$&'()*+,;=", c) != nullptr; }

// `text` is made of characters that pass `allowed` and of percent-encodings ("%" and two hex digits).
template <typename Allowed>
bool isEncoded(std::string_view text, Allowed allowed) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%') {
      if (i + 2 >= text.size() || !isHexDigit(text[i + 1]) || !isHexDigit(text[i + 2])) return false;
      i += 2;
    } else if (!allowed(text[i])) {
      return false;
    }
  }
  return true;
}

bool isPathCharacter(char c) { return isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@' || c == '/'; }
bool isQueryCharacter(char c) { return isPathCharacter(c) || c == '?'; }

// dec-octet "." dec-octet "." dec-octet "." dec-octet, each octet 0-255 without a leading zero.
bool isIpv4Address(std::string_view text) {
  int octets = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = std::min(text.find('.', start), text.size());
    const std::string_view octet = text.substr(start, dot - start);
    if (octet.empty() || octet.size() > 3 || (octet.size() > 1 && octet[0] == '0')) return false;
    if (!std::all_of(octet.begin(), octet.end(), isDigit)) return false;
    int value = 0;
    for (const char c : octet) value = value * 10 + (c - '0');
    if (value > 255) return false;
    ++octets;
    if (dot == text.size()) return octets == 4;
    start = dot + 1;
  }
}

// Counts the 16-bit pieces of one side of an IPv6 address's "::" (h16 separated by ":"; the last piece of
// the address may be an IPv4 address, which counts as two). -1 when the side is malformed.
int ipv6Pieces(std::string_view side, bool endsTheAddress) {
  if (side.empty()) return 0;
  int pieces = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t colon = std::min(side.find(':', start), side.size());
    const std::string_view piece = side.substr(start, colon - start);
    const bool last = colon == side.size();
    if (last && endsTheAddress && piece.find('.') != std::string_view::npos) {
      return isIpv4Address(piece) ? pieces + 2 : -1;
    }
    if (piece.empty() || piece.size() > 4 || !std::all_of(piece.begin(), piece.end(), isHexDigit)) return -1;
    ++pieces;
    if (last) return pieces;
    start = colon + 1;
  }
}

// The IPv6address rule: eight pieces, or fewer around one "::" that stands for at least one.
bool isIpv6Address(std::string_view text) {
  const std::size_t gap = text.find("::");
  if (gap == std::string_view::npos) return ipv6Pieces(text, true) == 8;
  if (text.find("::", gap + 1) != std::string_view::npos) return false;
  const int left = ipv6Pieces(text.substr(0, gap), false);
  const int right = ipv6Pieces(text.substr(gap + 2), true);
  return left >= 0 && right >= 0 && left + right <= 7;
}

// "v" 1*HEXDIG "." 1*( unreserved / sub-delims / ":" )
bool isIpvFuture(std::string_view text) {
  if (text.size() < 4 || (text[0] != 'v' && text[0] != 'V')) return false;
  const std::size_t dot = text.find('.');
  if (dot == std::string_view::npos || dot < 2) return false;
  const std::string_view version = text.substr(1, dot - 1);
  const std::string_view address = text.substr(dot + 1);
  return std::all_of(version.begin(), version.end(), isHexDigit) && !address.empty() &&
         std::all_of(address.begin(), address.end(),
                     [](char c) { return isUnreserved(c) || isSubDelim(c) || c == ':'; });
}

// [ userinfo "@" ] host [ ":" port ], where host is an IP literal in brackets or a reg-name (which also
// covers every IPv4 address).
bool isAuthority(std::string_view authority) {
  std::string_view hostPort = authority;
  if (const std::size_t at = authority.find('@'); at != std::string_view::npos) {
    const auto isUserinfoCharacter = [](char c) { return isUnreserved(c) || isSubDelim(c) || c == ':'; };
    if (!isEncoded(authority.substr(0, at), isUserinfoCharacter)) return false;
    hostPort = authority.substr(at + 1);
  }
  std::string_view port;
  if (!hostPort.empty() && hostPort[0] == '[') {
    const std::size_t close = hostPort.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view literal = hostPort.substr(1, close - 1);
    if (!isIpv6Address(literal) && !isIpvFuture(literal)) return false;
    const std::string_view rest = hostPort.substr(close + 1);
    if (!rest.empty() && rest[0] != ':') return false;
    if (!rest.empty()) port = rest.substr(1);
  } else {
    const std::size_t colon = std::min(hostPort.find(':'), hostPort.size());
    const auto isRegNameCharacter = [](char c) { return isUnreserved(c) || isSubDelim(c); };
    if (!isEncoded(hostPort.substr(0, colon), isRegNameCharacter)) return false;
    if (colon < hostPort.size()) port = hostPort.substr(colon + 1);
  }
  return std::all_of(port.begin(), port.end(), isDigit);
}

}  // namespace

std::optional<Url> Url::parse(std::string_view text) {
  // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ), then ":".
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !isAlpha(text[0])) return std::nullopt;
  const std::string_view scheme = text.substr(0, colon);
  if (!std::all_of(scheme.begin(), scheme.end(),
                   [](char c) { return isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.'; })) {
    return std::nullopt;
  }
  std::string_view rest = text.substr(colon + 1);
  // The fragment runs from the first "#" to the end and may hold no second one; the query from the first
  // "?" before it.
  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    if (!isEncoded(rest.substr(hash + 1), isQueryCharacter)) return std::nullopt;
    rest = rest.substr(0, hash);
  }
  if (const std::size_t question = rest.find('?'); question != std::string_view::npos) {
    if (!isEncoded(rest.substr(question + 1), isQueryCharacter)) return std::nullopt;
    rest = rest.substr(0, question);
  }
  // hier-part: "//" authority path-abempty, or a path (absolute, rootless or empty); every form is made of
  // segments of pchar separated by "/".
  if (rest.substr(0, 2) == "//") {
    const std::size_t pathStart = std::min(rest.find('/', 2), rest.size());
    if (!isAuthority(rest.substr(2, pathStart - 2))) return std::nullopt;
    rest = rest.substr(pathStart);
  }
  if (!isEncoded(rest, isPathCharacter)) return std::nullopt;
  return Url(std::string(text), std::string(scheme));
}

std::vector<Url> parseUrls(const std::vector<std::string>& texts) {
  std::vector<Url> urls;
  for (const std::string& text : texts) {
    if (std::optional<Url> url = Url::parse(text)) urls.push_back(std::move(*url));
  }
  return urls;
}

bool isLinkScheme(std::string_view scheme) {
  std::string lower(scheme);
  for (char& c : lower) c = asciiLower(c);
  return std::find(kLinkSchemes.begin(), kLinkSchemes.end(), lower) != kLinkSchemes.end();
}

std::string linkLabel(const Url& link) {
  const std::string& text = link.absoluteString();
  std::string label = link.scheme();
  for (char& c : label) c = asciiLower(c);
  label += ':';
  const std::size_t afterScheme = link.scheme().size() + 1;
  // A URL without an authority is named by its scheme alone.
  if (text.size() < afterScheme + 2 || text.compare(afterScheme, 2, "//") != 0) return label;
  const std::size_t hostStart = afterScheme + 2;
  const std::size_t authorityEnd = std::min(text.find_first_of("/?#", hostStart), text.size());
  std::string authority = text.substr(hostStart, authorityEnd - hostStart);
  if (const std::size_t at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  return label + "//" + authority;
}

}  // namespace pellix::host
