#pragma once

// The contract of the hand-over channel, which every host keeps (host/shared/instance_launch.h): what a
// launch hands over reaches the instance's one callback whole (also a request past 1 MiB, also one sent
// slowly in pieces), the connection names the process that serves it, each answer reaches the launch as it
// was given, bytes that are no request are answered FAILED with the reason and never served, and a launch
// that closed its connection no longer waits when its request is served.
//
// Instantiate with a type whose objects serve a channel of their own and have
//   void serve(host::HandOverServe serve);  // serves from now on; `serve` runs on the test's thread
//   std::unique_ptr<host::HandOverChannel> channel();  // a launch's channel to it
//   // Runs `launch` on a thread of its own while the test's thread serves; returns once it has returned.
//   void runAsLaunch(const std::function<void()>& launch);
//   // A launch that writes `pieces` itself, a moment apart, and reads the answer while the test's thread
//   // serves; with `readAnswer` false it closes its connection at once instead and serves nothing meanwhile.
//   std::string sendBytes(const std::vector<std::string>& pieces, bool readAnswer = true);
//   bool serveUntil(const std::function<bool()>& done);  // serves until `done`, bounded; false on time-out
//   static long thisProcess();
//   host::LaunchTime now();  // the clock that a launch's deadlines count on
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/shared/hand_over_message.h"
#include "host/shared/instance_launch.h"

namespace pellix::testing {

template <typename Host>
class HandOverChannelContract : public ::testing::Test {
 protected:
  using Kind = host::HandOverWork::Kind;

  // Serves every request with `answer`, recording the work and whether its launch still waited.
  void serveWith(const host::HandOverReply* answer) {
    host_.serve([this, answer](const host::HandOverWork& work, const host::HandOverSender& sender) {
      served_.push_back(work);
      senderWaited_.push_back(sender.waits());
      return *answer;
    });
  }

  // A launch's exchange through the host's channel; none when it could not connect.
  std::optional<host::HandOverReply> handOver(const host::HandOverWork& work, long* serving = nullptr) {
    const std::unique_ptr<host::HandOverChannel> channel = host_.channel();
    std::optional<host::HandOverReply> reply;
    host_.runAsLaunch([&] {
      const std::unique_ptr<host::HandOverPeer> peer = channel->connect();
      if (!peer) return;
      if (const std::unique_ptr<host::InstanceProcess> process = peer->process(); process && serving != nullptr) {
        *serving = process->id();
      }
      reply = peer->send(work, host_.now() + std::chrono::seconds(20));
    });
    return reply;
  }

  Host host_;
  std::vector<host::HandOverWork> served_;
  std::vector<bool> senderWaited_;
};

TYPED_TEST_SUITE_P(HandOverChannelContract);

TYPED_TEST_P(HandOverChannelContract, EachAnswerReachesTheLaunchAndTheConnectionNamesTheInstance) {
  host::HandOverReply answering;
  this->serveWith(&answering);
  // The answer's words carry a reason with FAILED only.
  const host::HandOverReply answers[] = {{host::HandOverAnswer::kTaken, ""},
                                         {host::HandOverAnswer::kRefused, ""},
                                         {host::HandOverAnswer::kTooManyLinks, ""},
                                         {host::HandOverAnswer::kFailed, "a reason"}};
  for (const host::HandOverReply& answer : answers) {
    SCOPED_TRACE(host::encodeHandOverAnswer(answer));
    answering = answer;
    long serving = 0;
    const std::optional<host::HandOverReply> reply = this->handOver({TestFixture::Kind::kOpen, {}}, &serving);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->answer, answer.answer);
    EXPECT_EQ(reply->detail, answer.detail);
    EXPECT_EQ(serving, TypeParam::thisProcess());
  }
  EXPECT_EQ(this->served_.size(), std::size(answers));
}

TYPED_TEST_P(HandOverChannelContract, ARequestArrivesWholePastAMebibyteAndFromASlowSender) {
  const host::HandOverReply taken{host::HandOverAnswer::kTaken, ""};
  this->serveWith(&taken);
  const std::vector<std::string> large(600, "pellix://large/" + std::string(2000, 'x'));
  const std::optional<host::HandOverReply> reply = this->handOver({TestFixture::Kind::kLinks, large});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->answer, host::HandOverAnswer::kTaken);
  const std::string slow =
      host::encodeHandOver(host::handOverOf({TestFixture::Kind::kLinks, {"pellix://slow", "quorvane://b?c=d"}}));
  EXPECT_EQ(this->host_.sendBytes({slow.substr(0, 5), slow.substr(5, 12), slow.substr(17)}), "ACK");
  ASSERT_EQ(this->served_.size(), 2U);
  EXPECT_EQ(this->served_[0].links, large);
  EXPECT_EQ(this->served_[1].links, (std::vector<std::string>{"pellix://slow", "quorvane://b?c=d"}));
}

TYPED_TEST_P(HandOverChannelContract, WhatIsNoRequestIsAnsweredFailedWithTheReasonAndNeverServed) {
  const host::HandOverReply taken{host::HandOverAnswer::kTaken, ""};
  this->serveWith(&taken);
  EXPECT_EQ(this->host_.sendBytes({"links\n\npellix://a\n\n\n"}), "FAILED the request is malformed");
  EXPECT_EQ(this->host_.sendBytes({"delete\n\n\n"}), "FAILED the request is malformed");
  EXPECT_EQ(this->host_.sendBytes({std::string(host::kMaxHandOverMessage + 1, 'x')}),
            "FAILED the request is larger than 16 MiB");
  EXPECT_TRUE(this->served_.empty());
}

TYPED_TEST_P(HandOverChannelContract, ALaunchThatClosedItsConnectionNoLongerWaitsWhenItsRequestIsServed) {
  const host::HandOverReply taken{host::HandOverAnswer::kTaken, ""};
  this->serveWith(&taken);
  const std::string request = host::encodeHandOver(host::handOverOf({TestFixture::Kind::kLinks, {"pellix://a"}}));
  EXPECT_EQ(this->host_.sendBytes({request}), "ACK");
  // As a launch that gave up on a stopped instance: its whole request, then its connection closed, before
  // the instance served it.
  this->host_.sendBytes({request}, false);
  EXPECT_TRUE(this->host_.serveUntil([this] { return this->served_.size() == 2; }));
  EXPECT_EQ(this->senderWaited_, (std::vector<bool>{true, false}));
}

REGISTER_TYPED_TEST_SUITE_P(HandOverChannelContract, EachAnswerReachesTheLaunchAndTheConnectionNamesTheInstance,
                            ARequestArrivesWholePastAMebibyteAndFromASlowSender,
                            WhatIsNoRequestIsAnsweredFailedWithTheReasonAndNeverServed,
                            ALaunchThatClosedItsConnectionNoLongerWaitsWhenItsRequestIsServed);

}  // namespace pellix::testing
