#pragma once

// A plain model of how the shell reads the server's output while it waits for the readiness banner,
// written for tests to hold the production scanner against. It takes the long way on purpose: each read
// is decoded to text by itself, appended to the unfinished line, the whole of that text is cut at line
// ends, and every complete line is compared with the banner. It keeps the unfinished line as text, so
// its memory grows with the line; it is only for tests.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellix::testing::reference {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;
inline constexpr std::string_view kBannerPrefix = "Quorvane Desktop running successfully on http://127.0.0.1:";

// Decodes UTF-8 into code points. Every ill-formed sequence becomes U+FFFD, one per maximal subpart:
// a byte that can begin a character is taken together with the continuation bytes that may follow it
// (the ranges of the well-formed sequences table), and if the character is not complete all of those
// bytes become one U+FFFD and decoding goes on at the first byte that did not fit. A byte that can
// never begin a character (80..BF, C0, C1, F5..FF) becomes one U+FFFD by itself. This rules out
// overlong forms, the surrogates D800..DFFF and values above U+10FFFF, and it never takes an ASCII byte
// into a replacement.
inline std::u32string decodeUtf8(const std::uint8_t* data, std::size_t size) {
  std::u32string text;
  std::size_t i = 0;
  while (i < size) {
    const std::uint8_t lead = data[i];
    if (lead < 0x80) {
      text.push_back(lead);
      ++i;
      continue;
    }
    std::size_t length = 0;
    char32_t value = 0;
    // The range allowed for the second byte; the later bytes are always 80..BF.
    std::uint8_t secondLow = 0x80;
    std::uint8_t secondHigh = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
      value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      value = lead & 0x0F;
      if (lead == 0xE0) secondLow = 0xA0;   // below: overlong
      if (lead == 0xED) secondHigh = 0x9F;  // above: surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      value = lead & 0x07;
      if (lead == 0xF0) secondLow = 0x90;   // below: overlong
      if (lead == 0xF4) secondHigh = 0x8F;  // above: beyond U+10FFFF
    } else {
      text.push_back(kReplacementCharacter);
      ++i;
      continue;
    }
    std::size_t taken = 1;
    while (taken < length && i + taken < size) {
      const std::uint8_t byte = data[i + taken];
      const std::uint8_t low = taken == 1 ? secondLow : 0x80;
      const std::uint8_t high = taken == 1 ? secondHigh : 0xBF;
      if (byte < low || byte > high) break;
      value = (value << 6) | (byte & 0x3F);
      ++taken;
    }
    text.push_back(taken == length ? value : kReplacementCharacter);
    i += taken;
  }
  return text;
}

inline std::u32string widen(std::string_view ascii) { return std::u32string(ascii.begin(), ascii.end()); }

// The text cut at line ends: every piece but the last is a complete line.
struct Pieces {
  std::vector<std::u32string> lines;
  std::u32string rest;
};

// A line end is a line feed that does not directly follow a carriage return: CR LF is one character, not
// a line feed, so it stays inside its piece. Line ends belong to no piece; n line ends give n + 1 pieces.
inline Pieces cutAtLineEnds(const std::u32string& text) {
  Pieces pieces;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool lineEnd = text[i] == U'\n' && !(i > 0 && text[i - 1] == U'\r');
    if (lineEnd) {
      pieces.lines.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  pieces.rest = text.substr(start);
  return pieces;
}

// Parses the port text as an unsigned 16-bit decimal number: an optional sign, then one or more ASCII
// digits and nothing else; leading zeros allowed; above 65535 fails. A minus sign is allowed only before
// a value of 0 (it gives 0); before any other value it fails.
inline std::optional<std::uint16_t> parsePort(std::u32string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == U'+' || text.front() == U'-')) {
    negative = text.front() == U'-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (const char32_t c : text) {
    if (c < U'0' || c > U'9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - U'0');
    if (value > 65535) return std::nullopt;
  }
  if (negative && value != 0) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// The banner's port if `line` is an accepted banner line.
inline std::optional<std::uint16_t> acceptedPort(const std::u32string& line) {
  const std::u32string prefix = widen(kBannerPrefix);
  if (line.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  const std::optional<std::uint16_t> port = parsePort(std::u32string_view(line).substr(prefix.size()));
  if (!port || *port == 0) return std::nullopt;
  return port;
}

// The waiting shell: reads chunks until the first accepted banner, then ignores everything.
class Readiness {
 public:
  // Reads one chunk; returns the port when this chunk makes the shell ready.
  std::optional<std::uint16_t> readOutput(const std::uint8_t* data, std::size_t size) {
    if (port_) return std::nullopt;
    buffer_ += decodeUtf8(data, size);
    Pieces pieces = cutAtLineEnds(buffer_);
    buffer_ = std::move(pieces.rest);
    for (const std::u32string& line : pieces.lines) {
      if (const std::optional<std::uint16_t> port = acceptedPort(line)) {
        port_ = port;
        return port;
      }
    }
    return std::nullopt;
  }

  std::optional<std::uint16_t> port() const { return port_; }
  const std::u32string& unfinishedLine() const { return buffer_; }

 private:
  std::u32string buffer_;
  std::optional<std::uint16_t> port_;
};

}  // namespace pellix::testing::reference
