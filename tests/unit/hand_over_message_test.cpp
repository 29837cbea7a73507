// The bytes of a hand-over that every host sends: requests and answers, whole and in pieces, and what an
// instance must not take from a sender that is not this program.

#include "host/shared/hand_over_message.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace pellix::host {
namespace {

using Kind = HandOverWork::Kind;

TEST(HandOverMessage, EveryWorkAndTokenComesBackAsSent) {
  struct Row {
    HandOverWork work;
    std::optional<std::string> token;
    std::string bytes;
  };
  const std::vector<Row> rows = {
      {{Kind::kLinks, {"pellix://a?b=1", "QUORVANE:x#y"}}, "t-1", "links\nt-1\npellix://a?b=1\nQUORVANE:x#y\n\n"},
      {{Kind::kOpen, {}}, std::nullopt, "open\n\n\n"},
      {{Kind::kQuit, {}}, std::nullopt, "quit\n\n\n"},
      {{Kind::kNothing, {}}, "desktop:1 42_TIME9", "reopen\ndesktop:1 42_TIME9\n\n"},
      {{Kind::kAwaitInstance, {}}, std::nullopt, "await\n\n\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.bytes);
    const std::string bytes = encodeHandOver(handOverOf(row.work, row.token));
    EXPECT_EQ(bytes, row.bytes);
    const std::optional<HandOverMessage> message = decodeHandOver(bytes);
    ASSERT_TRUE(message);
    const HandOverWork work = workOf(*message);
    EXPECT_EQ(work.kind, row.work.kind);
    EXPECT_EQ(work.links, row.work.links);
    EXPECT_EQ(activationTokenOf(*message), row.token);
  }
}

TEST(HandOverMessage, AnythingButOneWholeRequestIsRefused) {
  const std::vector<std::string> malformed = {
      "",
      "\n\n\n",                   // no verb
      "delete\n\n\n",             // a verb this program does not send
      "open\n\na:b\n\n",          // links with another verb
      "links\n\na:b\n\nc:d\n\n",  // an empty link, or bytes after the end
      "links\n\na:b\n",           // no end
      "links\n\na:b\n\nextra",    // bytes after the end
      "quit\n\n",                 // the token's line but no end
      "open",                     // no line feed at all
      "links\na:b\nc:d\n",        // the encoding without a token line or an end
  };
  for (const std::string& bytes : malformed) EXPECT_FALSE(decodeHandOver(bytes)) << bytes;
}

TEST(HandOverMessage, ATokenThatCannotBeOneIsSentAndReadAsNone) {
  const std::vector<std::string> invalid = {std::string(kMaxHandOverTokenLength + 1, 'x'), "tab\there",
                                            std::string("nul\0", 4), "del\x7f"};
  for (const std::string& token : invalid) {
    SCOPED_TRACE(token);
    EXPECT_EQ(encodeHandOver(handOverOf({Kind::kOpen, {}}, token)), "open\n\n\n");
    const std::optional<HandOverMessage> read = decodeHandOver("open\n" + token + "\n\n");
    ASSERT_TRUE(read);
    EXPECT_EQ(activationTokenOf(*read), std::nullopt);
  }
  // A token with a line feed would end its line early: the encoder never lets one through.
  EXPECT_EQ(encodeHandOver(handOverOf({Kind::kOpen, {}}, std::string("a\nquit"))), "open\n\n\n");
  EXPECT_EQ(activationTokenOf(*decodeHandOver("open\n" + std::string(kMaxHandOverTokenLength, 'x') + "\n\n")),
            std::string(kMaxHandOverTokenLength, 'x'));
}

// A stream delivers a request in pieces of any size: the reader finds its end wherever the pieces split it.
TEST(HandOverMessageReader, FindsTheEndWhereverThePiecesSplitTheRequest) {
  const std::vector<std::string> requests = {
      "open\n\n\n",
      "links\ntoken\npellix://a\npellix://b\n\n",
      encodeHandOver(handOverOf({Kind::kLinks, std::vector<std::string>(300, "pellix://x/" + std::string(200, 'y'))})),
  };
  for (const std::string& request : requests) {
    for (const std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{7}, request.size()}) {
      SCOPED_TRACE(request.substr(0, 20) + " in pieces of " + std::to_string(piece));
      HandOverMessageReader reader;
      std::size_t at = 0;
      for (; at < request.size(); at += piece) {
        ASSERT_EQ(reader.state(), HandOverMessageReader::State::kIncomplete) << "ended early, at " << at;
        reader.add(std::string_view(request).substr(at, piece));
      }
      EXPECT_EQ(reader.state(), HandOverMessageReader::State::kComplete);
      EXPECT_EQ(reader.message(), request);
      EXPECT_TRUE(decodeHandOver(reader.message()));
    }
  }
}

TEST(HandOverMessageReader, ARequestBeyondTheLimitIsTooLargeAndNotKept) {
  HandOverMessageReader reader;
  const std::string piece(1024 * 1024, 'x');
  for (std::size_t sent = 0; sent < kMaxHandOverMessage; sent += piece.size()) {
    ASSERT_EQ(reader.add(piece), HandOverMessageReader::State::kIncomplete);
  }
  EXPECT_EQ(reader.add("\n\n\n"), HandOverMessageReader::State::kTooLarge);
  EXPECT_EQ(reader.add("more"), HandOverMessageReader::State::kTooLarge);
  EXPECT_TRUE(reader.message().empty());
}

TEST(HandOverAnswer, EachAnswerComesBackAndAnUnknownOneIsAFailure) {
  const std::vector<std::pair<HandOverReply, std::string>> rows = {
      {{HandOverAnswer::kTaken, ""}, "ACK"},
      {{HandOverAnswer::kRefused, ""}, "SHUTDOWN"},
      {{HandOverAnswer::kTooManyLinks, ""}, "TOOMANY"},
      {{HandOverAnswer::kFailed, ""}, "FAILED"},
      {{HandOverAnswer::kFailed, "the request is malformed"}, "FAILED the request is malformed"},
  };
  for (const auto& [reply, word] : rows) {
    EXPECT_EQ(encodeHandOverAnswer(reply), word);
    const HandOverReply read = decodeHandOverAnswer(word);
    EXPECT_EQ(read.answer, reply.answer) << word;
    EXPECT_EQ(read.detail, reply.detail) << word;
  }
  // Nothing before the connection closed: the instance went away.
  EXPECT_EQ(decodeHandOverAnswer("").answer, HandOverAnswer::kUnreachable);
  for (const char* unknown : {"ack", "ACK\n", "OK", "FAILEDX", "SHUTDOWN now"}) {
    EXPECT_EQ(decodeHandOverAnswer(unknown).answer, HandOverAnswer::kFailed) << unknown;
  }
}

}  // namespace
}  // namespace pellix::host
