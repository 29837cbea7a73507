#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace pellix {

// Finds the readiness banner in the server's standard output, however the output is cut into reads.
//
// A line ends at a line feed that does not directly follow a carriage return: the pair CR LF is one
// character in the decoded text, so it never ends a line, also when the CR ends one read and the LF
// starts the next. The banner is a whole line made of the prefix and an optional plus sign followed by
// ASCII digits with a value from 1 to 65535.
//
// The scanner works on bytes and gives the same answer as decoding each read as UTF-8 (with
// replacement characters) and cutting the text into lines: the banner and the line end are ASCII, and
// decoding maps every ASCII byte to itself and every other byte to a character that is not ASCII, so a
// line of text is the banner exactly when its bytes are. It keeps a few counters for the unfinished line
// instead of its text, so its memory does not grow with the line, and it skips a line that can no
// longer be the banner with memchr.
class BannerScanner {
 public:
  static constexpr std::string_view kPrefix = "Quorvane Desktop running successfully on http://127.0.0.1:";

  // Scans the next read. Returns the port of the first banner that this read completes; bytes after
  // that banner's line feed are not looked at.
  std::optional<std::uint16_t> scan(const std::uint8_t* data, std::size_t size);

 private:
  enum class State : std::uint8_t {
    kPrefix,  // matched `matched_` bytes of the prefix
    kSign,    // the whole prefix matched; a plus sign or the first digit may follow
    kDigits,  // after the prefix and an optional plus sign: digits so far
    kSkip,    // this line cannot be the banner any more; wait for its end
  };

  void startLine();

  State state_ = State::kPrefix;
  std::size_t matched_ = 0;
  std::uint32_t port_ = 0;      // saturates above 65535
  bool previousWasCr_ = false;  // the last byte scanned was a carriage return
};

}  // namespace pellix
