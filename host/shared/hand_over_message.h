#pragma once

// The bytes of a hand-over, the same on every host: what a launch sends to the running instance over the
// host's channel (a named pipe, a Unix socket), and the instance's answer.
//
// A request is lines, each ended by a line feed: the verb, the desktop's activation token (an empty line for
// none), each link in order, and an empty line that ends the request. A link holds no line feed and is never
// empty (Url::parse refuses both), so the end is unambiguous also in a byte stream. The answer is one word:
// "ACK" (taken), "SHUTDOWN" (refused: the instance quits), "TOOMANY" (the links do not fit), or "FAILED"
// with an optional reason after a space.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/shared/instance_launch.h"

namespace pellix::host {

// The longest request an instance reads: room for kMaxQueuedLinks links of about 1.6 KiB each. A longer one
// is refused unread.
inline constexpr std::size_t kMaxHandOverMessage = 16 * 1024 * 1024;
// The longest activation token taken. Desktops hand out a few dozen characters; a longer text is nobody's.
inline constexpr std::size_t kMaxHandOverTokenLength = 1024;

// One request as it travels. The verbs: "reopen" (nothing, a reopen), "links", "open" (--open), "quit", and
// "await", which a launch started by the desktop sends to learn that the instance serves its requests,
// without asking for any work.
struct HandOverMessage {
  std::string verb;
  std::vector<std::string> links;  // "links" only
  std::string activationToken;     // empty: none
};

HandOverMessage handOverOf(const HandOverWork& work, const std::optional<std::string>& activationToken = {});
HandOverWork workOf(const HandOverMessage& message);
// The token of `message`, none when it has none.
std::optional<std::string> activationTokenOf(const HandOverMessage& message);

// A token that is empty, longer than kMaxHandOverTokenLength or holds a control character is sent and read
// as none: it goes into environment variables and the display server's messages.
std::string encodeHandOver(const HandOverMessage& message);
// Null for anything but one whole request: a verb this program does not know, links with another verb, an
// empty link, bytes after the end, a missing end.
std::optional<HandOverMessage> decodeHandOver(std::string_view message);

// Collects a request that arrives in pieces (a stream), until its end or beyond the size limit.
class HandOverMessageReader {
 public:
  enum class State {
    kIncomplete,  // the end has not arrived yet
    kComplete,    // message() holds up to the end (and whatever came after it, which makes it malformed)
    kTooLarge,    // more than kMaxHandOverMessage bytes and no end: refuse it
  };
  State add(std::string_view bytes);
  State state() const { return state_; }
  const std::string& message() const { return message_; }

 private:
  std::string message_;
  std::size_t lineStart_ = 0;
  std::size_t lines_ = 0;
  State state_ = State::kIncomplete;
};

// The instance's answer to the request that `reader` has finished reading (kComplete or kTooLarge): FAILED with
// the reason when it is too large or no request (and `serve` is not called), else what `serve` answers to it.
HandOverReply answerHandOver(const HandOverMessageReader& reader,
                             const std::function<HandOverReply(const HandOverMessage&)>& serve);

// kUnreachable has no word: nothing is sent then.
std::string encodeHandOverAnswer(const HandOverReply& reply);
// A word this program does not send is a failure that names it.
HandOverReply decodeHandOverAnswer(std::string_view answer);

}  // namespace pellix::host
