/*
 * Converts hand-over requests and answers between their typed form and the bytes on the channel. A
 * launch turns its work into a message and encodes it; the instance feeds the arriving pieces to
 * the reader, then answers through a function that decodes the request and calls the server's
 * callback only for a well-formed one. The reader finds just the end of a request, and the decoder
 * judges its content. Encoder, reader and decoder must therefore agree on the same line layout.
 */
#include "host/shared/hand_over_message.h"

#include <algorithm>

namespace pellix::host {

namespace {

constexpr std::string_view kTaken = "ACK";
constexpr std::string_view kRefused = "SHUTDOWN";
constexpr std::string_view kTooManyLinks = "TOOMANY";
constexpr std::string_view kFailed = "FAILED";
// The longest answer word with its reason that a launch repeats.
constexpr std::size_t kMaxAnswerLength = 512;

bool validToken(std::string_view token) {
  return !token.empty() && token.size() <= kMaxHandOverTokenLength &&
         std::none_of(token.begin(), token.end(), [](char c) {
           // Where char is signed, bytes of UTF-8 text from 0x80 up would be negative and pass as
           // control characters; the cast keeps them valid.
           const auto byte = static_cast<unsigned char>(c);
           return byte < 0x20 || byte == 0x7f;
         });
}

bool knownVerb(std::string_view verb) {
  return verb == "reopen" || verb == "links" || verb == "open" || verb == "quit" || verb == "await";
}

}  // namespace

HandOverMessage handOverOf(const HandOverWork& work, const std::optional<std::string>& activationToken) {
  HandOverMessage message;
  switch (work.kind) {
    case HandOverWork::Kind::kLinks:
      message.verb = "links";
      message.links = work.links;
      break;
    case HandOverWork::Kind::kOpen:
      message.verb = "open";
      break;
    case HandOverWork::Kind::kQuit:
      message.verb = "quit";
      break;
    case HandOverWork::Kind::kNothing:
      message.verb = "reopen";
      break;
    case HandOverWork::Kind::kAwaitInstance:
      message.verb = "await";
      break;
  }
  if (activationToken) message.activationToken = *activationToken;
  return message;
}

HandOverWork workOf(const HandOverMessage& message) {
  if (message.verb == "links") return {HandOverWork::Kind::kLinks, message.links};
  if (message.verb == "open") return {HandOverWork::Kind::kOpen, {}};
  if (message.verb == "quit") return {HandOverWork::Kind::kQuit, {}};
  if (message.verb == "await") return {HandOverWork::Kind::kAwaitInstance, {}};
  // "reopen" ends here, and so would an unknown verb, which decodeHandOver refuses beforehand.
  return {HandOverWork::Kind::kNothing, {}};
}

std::optional<std::string> activationTokenOf(const HandOverMessage& message) {
  if (!validToken(message.activationToken)) return std::nullopt;
  return message.activationToken;
}

std::string encodeHandOver(const HandOverMessage& message) {
  std::string bytes = message.verb + "\n";
  // A valid token holds no line feed, so it cannot break the line layout. One that is not valid
  // leaves its line empty, and the links still start on the third line.
  if (validToken(message.activationToken)) bytes += message.activationToken;
  bytes += "\n";
  for (const std::string& link : message.links) bytes += link + "\n";
  // A link L without a token travels as "links\n\nL\n\n".
  return bytes + "\n";
}

std::optional<HandOverMessage> decodeHandOver(std::string_view bytes) {
  std::vector<std::string_view> lines;
  while (!bytes.empty()) {
    const std::size_t end = bytes.find('\n');
    // Bytes after the last line feed mean that the request was cut off.
    if (end == std::string_view::npos) return std::nullopt;
    lines.push_back(bytes.substr(0, end));
    bytes.remove_prefix(end + 1);
  }
  // The verb, the token, the empty line at the end; links between the last two, none of them empty.
  if (lines.size() < 3 || !lines.back().empty()) return std::nullopt;
  HandOverMessage message;
  message.verb = lines[0];
  if (!knownVerb(message.verb)) return std::nullopt;
  // A bad token is dropped without refusing the request, so the work still gets done.
  if (validToken(lines[1])) message.activationToken = lines[1];
  for (std::size_t i = 2; i + 1 < lines.size(); ++i) {
    // This also catches bytes after the end: in "links\n\nA\n\nB\n\n" the empty line before B
    // stands where a link should.
    if (lines[i].empty()) return std::nullopt;
    message.links.emplace_back(lines[i]);
  }
  if (message.verb != "links" && !message.links.empty()) return std::nullopt;
  return message;
}

HandOverMessageReader::State HandOverMessageReader::add(std::string_view bytes) {
  if (state_ == State::kTooLarge) return state_;
  // Tested before the append, so the buffer never exceeds the limit; exactly kMaxHandOverMessage
  // bytes still fit. The state is final: later pieces are ignored.
  if (message_.size() + bytes.size() > kMaxHandOverMessage) {
    message_.clear();
    return state_ = State::kTooLarge;
  }
  const std::size_t from = message_.size();
  message_.append(bytes);
  // Bytes after the end are kept but not scanned, so that decodeHandOver sees them and refuses the
  // request.
  if (state_ == State::kComplete) return state_;
  // Only the new bytes are scanned. `lineStart_` and `lines_` carry over between calls, so a line
  // may be split across pieces at any byte.
  for (std::size_t i = from; i < message_.size(); ++i) {
    if (message_[i] != '\n') continue;
    // The verb and the token may be empty lines; the first empty line after them ends the request.
    const bool empty = i == lineStart_;
    lineStart_ = i + 1;
    // "reopen\n\n\n" completes at its third line feed: the second line is empty too, but it is the
    // token's.
    if (++lines_ >= 3 && empty) return state_ = State::kComplete;
  }
  return state_;
}

HandOverReply answerHandOver(const HandOverMessageReader& reader,
                             const std::function<HandOverReply(const HandOverMessage&)>& serve) {
  if (reader.state() == HandOverMessageReader::State::kTooLarge) {
    return {HandOverAnswer::kFailed,
            "the request is larger than " + std::to_string(kMaxHandOverMessage / (std::size_t{1024} * 1024)) + " MiB"};
  }
  const std::optional<HandOverMessage> message = decodeHandOver(reader.message());
  return message ? serve(*message) : HandOverReply{HandOverAnswer::kFailed, "the request is malformed"};
}

std::string encodeHandOverAnswer(const HandOverReply& reply) {
  // Only kFailed carries its detail over the channel; the detail of other answers is lost here.
  switch (reply.answer) {
    case HandOverAnswer::kTaken:
      return std::string(kTaken);
    case HandOverAnswer::kRefused:
      return std::string(kRefused);
    case HandOverAnswer::kTooManyLinks:
      return std::string(kTooManyLinks);
    case HandOverAnswer::kFailed:
      return reply.detail.empty() ? std::string(kFailed) : std::string(kFailed) + " " + reply.detail;
    case HandOverAnswer::kUnreachable:
      break;
  }
  return {};
}

HandOverReply decodeHandOverAnswer(std::string_view answer) {
  if (answer == kTaken) return {HandOverAnswer::kTaken, {}};
  if (answer == kRefused) return {HandOverAnswer::kRefused, {}};
  if (answer == kTooManyLinks) return {HandOverAnswer::kTooManyLinks, {}};
  if (answer == kFailed) return {HandOverAnswer::kFailed, {}};
  // The space is part of the test, so "FAILEDX" counts as an unknown word. The reason starts at
  // offset 7 and is cut to kMaxAnswerLength bytes.
  if (answer.size() > kFailed.size() && answer.substr(0, kFailed.size() + 1) == std::string(kFailed) + " ") {
    return {HandOverAnswer::kFailed, std::string(answer.substr(kFailed.size() + 1, kMaxAnswerLength))};
  }
  // The counterpart of encoding kUnreachable, which yields no bytes.
  if (answer.empty()) return {HandOverAnswer::kUnreachable, {}};
  return {HandOverAnswer::kFailed, "it gave an answer this launch does not know"};
}

}  // namespace pellix::host
