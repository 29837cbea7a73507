#include "supervisor/banner_scanner.h"

#include <algorithm>
#include <cstring>

namespace pellix {

namespace {
constexpr std::uint32_t kMaxPort = 65535;
}

void BannerScanner::startLine() {
  state_ = State::kPrefix;
  matched_ = 0;
  port_ = 0;
}

std::optional<std::uint16_t> BannerScanner::scan(const std::uint8_t* data, std::size_t size) {
  const std::uint8_t* p = data;
  const std::uint8_t* const end = data + size;
  while (p < end) {
    if (state_ == State::kSkip) {
      // Jump to the next line feed; it ends the line unless a carriage return stands right before it.
      const auto* lf = static_cast<const std::uint8_t*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
      if (lf == nullptr) {
        previousWasCr_ = end[-1] == '\r';
        return std::nullopt;
      }
      const bool afterCr = lf == p ? previousWasCr_ : lf[-1] == '\r';
      previousWasCr_ = false;
      p = lf + 1;
      if (!afterCr) startLine();
      continue;
    }
    if (state_ == State::kPrefix) {
      // The prefix holds no line feed or carriage return, so the bytes that match it are compared in one
      // go; the first byte that does not is left to the skip above, which also sees a line feed there.
      const std::size_t want = std::min(kPrefix.size() - matched_, static_cast<std::size_t>(end - p));
      std::size_t same = want;
      if (std::memcmp(p, kPrefix.data() + matched_, want) != 0) {
        same = 0;
        while (p[same] == static_cast<std::uint8_t>(kPrefix[matched_ + same])) ++same;
      }
      if (same > 0) previousWasCr_ = false;
      p += same;
      matched_ += same;
      if (matched_ == kPrefix.size()) {
        state_ = State::kSign;
      } else if (same < want) {
        state_ = State::kSkip;
      }
      continue;
    }
    if (state_ == State::kDigits) {
      // Digits in a tight loop; a line feed after them is looked at below, any other byte by the skip.
      const std::uint8_t* digit = p;
      for (; digit < end && *digit >= '0' && *digit <= '9'; ++digit) {
        if (port_ <= kMaxPort) port_ = port_ * 10 + (*digit - '0');
      }
      if (digit != p) previousWasCr_ = false;
      p = digit;
      if (p == end) break;
      if (*p != '\n') {
        state_ = State::kSkip;
        continue;
      }
    }

    const std::uint8_t byte = *p++;
    if (byte == '\n' && !previousWasCr_) {
      const bool accepted = state_ == State::kDigits && port_ >= 1 && port_ <= kMaxPort;
      const std::uint32_t port = port_;
      previousWasCr_ = false;
      startLine();
      if (accepted) return static_cast<std::uint16_t>(port);
      continue;
    }
    previousWasCr_ = byte == '\r';

    switch (state_) {
      case State::kSign:
        // A plus sign alone leaves the port at 0, which is never accepted.
        if (byte == '+') {
          state_ = State::kDigits;
          break;
        }
        [[fallthrough]];
      case State::kDigits:
        if (byte >= '0' && byte <= '9') {
          if (port_ <= kMaxPort) port_ = port_ * 10 + (byte - '0');
          state_ = State::kDigits;
        } else {
          state_ = State::kSkip;
        }
        break;
      case State::kPrefix:
      case State::kSkip:
        break;
    }
  }
  return std::nullopt;
}

}  // namespace pellix
