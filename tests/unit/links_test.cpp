// Deep links: which are kept, the order and pace of their requests, and what each request holds.
#include <nlohmann/json.hpp>

#include "tests/support/shell_fixture.h"

namespace pellix::testing {
namespace {

using ::testing::Pair;

class LinksTest : public ShellTest {
 protected:
  std::string body(std::size_t i) { return sim.http.sent.at(i)->request.body.value_or("<none>"); }
  std::string linkIn(std::size_t i) { return nlohmann::json::parse(body(i)).at("url").get<std::string>(); }
};

TEST_F(LinksTest, IntakeKeepsOnlyTheTwoSchemesInOrderWhateverTheirCase) {
  launch();
  sim.application.openUrls({"https://example.com/a", "PELLIX://one", "quorvane://two", "no-scheme-here", "/only/a/path",
                            "pellixx://three", "QuOrVaNe:opaque"});
  becomeReady();
  // One request at a time: answer each and look at the next.
  std::vector<std::string> forwarded;
  while (sim.http.inFlight() == 1) {
    forwarded.push_back(linkIn(sim.http.sent.size() - 1));
    sim.http.answer(sim.http.sent.size() - 1, 204);
    run();
  }
  EXPECT_THAT(forwarded, ElementsAre("PELLIX://one", "quorvane://two", "QuOrVaNe:opaque"));
}

// The queue holds at most kMaxQueuedLinks; an intake that would pass it is refused whole, and what was
// taken is all forwarded.
TEST_F(LinksTest, IntakeBeyondTheQueueBoundIsRefusedWholeAndEverythingTakenIsForwarded) {
  const auto links = [](std::size_t count, const std::string& tag) {
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < count; ++i) texts.push_back("pellix://" + tag + "/" + std::to_string(i));
    return texts;
  };
  struct Intake {
    std::size_t count;
    bool taken;
  };
  const Intake intakes[] = {
      {host::kMaxQueuedLinks - 1, true}, {2, false}, {1, true}, {1, false}, {host::kMaxQueuedLinks + 1, false},
  };
  launch();
  std::vector<std::string> taken;
  for (std::size_t i = 0; i < std::size(intakes); ++i) {
    SCOPED_TRACE(i);
    const std::vector<std::string> texts = links(intakes[i].count, std::to_string(i));
    EXPECT_EQ(sim.application.openUrls(texts), intakes[i].taken);
    if (intakes[i].taken) taken.insert(taken.end(), texts.begin(), texts.end());
  }
  becomeReady();
  std::vector<std::string> forwarded;
  while (sim.http.inFlight() == 1) {
    forwarded.push_back(linkIn(sim.http.sent.size() - 1));
    sim.http.answer(sim.http.sent.size() - 1, 204);
    run();
  }
  EXPECT_EQ(forwarded, taken);
  // Room again once the queue has drained.
  EXPECT_TRUE(sim.application.openUrls(links(host::kMaxQueuedLinks, "again")));
}

TEST_F(LinksTest, LinksBeforeReadinessWaitThenGoOneAtATimeAndThePageOpensOnceAfterTheLast) {
  launch();
  sim.application.openUrls({"pellix://a", "pellix://b"});
  sim.application.openUrls({"pellix://c"});
  run();
  EXPECT_TRUE(sim.http.sent.empty());
  EXPECT_THAT(sim.takeEvents(), IsEmpty());

  sim.child().writeOutput(banner("4321"));
  run();
  // The console line comes first, then the first request; the page is not opened at readiness.
  EXPECT_THAT(sim.takeEvents(), ElementsAre("console Pellix listening on http://127.0.0.1:4321",
                                            "POST http://127.0.0.1:4321/api/protocol-handler"));
  for (std::size_t i = 0; i < 3; ++i) {
    ASSERT_EQ(sim.http.sent.size(), i + 1);
    EXPECT_EQ(sim.http.inFlight(), 1u);
    EXPECT_EQ(linkIn(i), std::string("pellix://") + static_cast<char>('a' + i));
    sim.http.answer(i, 204);
    run();
  }
  EXPECT_THAT(sim.takeEvents(),
              ElementsAre("POST http://127.0.0.1:4321/api/protocol-handler",
                          "POST http://127.0.0.1:4321/api/protocol-handler", "open http://127.0.0.1:4321"));
}

TEST_F(LinksTest, ALinkArrivingWhileOneIsInFlightWaitsForItsCompletion) {
  launch();
  becomeReady();
  sim.application.openUrls({"pellix://first"});
  sim.application.openUrls({"pellix://second"});
  run();
  ASSERT_EQ(sim.http.sent.size(), 1u);
  sim.http.answer(0, 204);
  run();
  ASSERT_EQ(sim.http.sent.size(), 2u);
  EXPECT_EQ(linkIn(1), "pellix://second");
  sim.http.answer(1, 204);
  run();
  EXPECT_THAT(sim.takeEvents(),
              ElementsAre("POST http://127.0.0.1:4321/api/protocol-handler",
                          "POST http://127.0.0.1:4321/api/protocol-handler", "open http://127.0.0.1:4321"));
}

TEST_F(LinksTest, TheSameLinkTwiceIsSentTwiceAndEachIdleLinkOpensThePageAgain) {
  launch();
  becomeReady();
  for (int i = 0; i < 2; ++i) {
    sim.application.openUrls({"pellix://same"});
    sim.http.answer(static_cast<std::size_t>(i), 204);
    run();
  }
  EXPECT_EQ(linkIn(0), "pellix://same");
  EXPECT_EQ(linkIn(1), "pellix://same");
  EXPECT_THAT(sim.takeEvents(),
              ElementsAre("POST http://127.0.0.1:4321/api/protocol-handler", "open http://127.0.0.1:4321",
                          "POST http://127.0.0.1:4321/api/protocol-handler", "open http://127.0.0.1:4321"));
}

// Whatever becomes of a request, the link is gone and the queue moves on exactly as after success.
TEST_F(LinksTest, FailuresMoveTheQueueOnLikeSuccess) {
  struct Case {
    const char* name;
    std::function<void(host::sim::SimHttpClient&, std::size_t)> end;
  };
  const std::vector<Case> cases = {
      {"204", [](auto& http, std::size_t i) { http.answer(i, 204); }},
      {"500", [](auto& http, std::size_t i) { http.answer(i, 500); }},
      {"refused", [](auto& http, std::size_t i) { http.fail(i, "connection refused"); }},
      {"reset", [](auto& http, std::size_t i) { http.fail(i, "connection reset"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host::sim::SimHost s;
    auto shell = std::make_shared<PellixApp>(s.host());
    s.application.setDelegate(shell);
    s.application.finishLaunching();
    s.application.openUrls({"pellix://1", "pellix://2"});
    s.child().writeOutput(banner("9"));
    s.scheduler.runUntilIdle();
    c.end(s.http, 0);
    s.scheduler.runUntilIdle();
    ASSERT_EQ(s.http.sent.size(), 2u);
    c.end(s.http, 1);
    s.scheduler.runUntilIdle();
    EXPECT_EQ(s.http.sent.size(), 2u);
    EXPECT_EQ(s.log.back(), "open http://127.0.0.1:9");
  }
}

// A failed request leaves one line on standard error that names the link by scheme and host only: a
// link's path, query, fragment and user part can carry a sign-in token.
TEST_F(LinksTest, AFailedRequestLeavesOneLineThatNeverShowsTheLinksPathOrQuery) {
  struct Case {
    const char* link;
    std::function<void(host::sim::SimHttpClient&)> end;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"pellix://auth/callback?token=s3cret#frag",
       [](auto& http) { http.answer(0, 500); },
       {"pellix: the link request for pellix://auth failed: HTTP status 500"}},
      {"QUORVANE://user:s3cret@Host:8/x",
       [](auto& http) { http.fail(0, "Connection refused"); },
       {"pellix: the link request for quorvane://Host:8 failed: Connection refused"}},
      {"pellix:opaque-s3cret",
       [](auto& http) { http.fail(0, ""); },
       {"pellix: the link request for pellix: failed: no answer"}},
      {"pellix://ok/s3cret", [](auto& http) { http.answer(0, 204); }, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    host::sim::SimHost s;
    auto shell = std::make_shared<PellixApp>(s.host());
    s.application.setDelegate(shell);
    s.application.finishLaunching();
    s.child().writeOutput(banner("9"));
    s.application.openUrls({c.link});
    s.scheduler.runUntilIdle();
    c.end(s.http);
    s.scheduler.runUntilIdle();
    EXPECT_EQ(s.errors.lines, c.expected);
  }
}

TEST_F(LinksTest, ASilentServerCostsTheLinkAfterExactlyTwentySeconds) {
  launch();
  becomeReady();
  sim.application.openUrls({"pellix://silent", "pellix://next"});
  run();
  ASSERT_EQ(sim.http.sent.size(), 1u);
  EXPECT_EQ(sim.http.sent[0]->request.timeout, 20s);
  sim.scheduler.advanceBy(19999ms);
  EXPECT_EQ(sim.http.sent.size(), 1u);
  sim.scheduler.advanceBy(1ms);
  ASSERT_EQ(sim.http.sent.size(), 2u);
  EXPECT_EQ(linkIn(1), "pellix://next");
}

TEST_F(LinksTest, AnIntakeThatKeepsNothingWhileIdleSendsNothingAndOpensNothing) {
  launch();
  becomeReady();
  sim.application.openUrls({"https://example.com", "mailto:a@b.c"});
  sim.application.openUrls({});
  run();
  EXPECT_TRUE(sim.http.sent.empty());
  EXPECT_THAT(sim.takeEvents(), IsEmpty());
}

TEST_F(LinksTest, TheRequestIsAJsonPostWithTheLinkCharacterForCharacter) {
  launch();
  becomeReady("8080");
  const std::vector<std::string> links = {
      // Quotes, backslashes, controls and non-ASCII are no link's characters (tests/contract/url_contract.h);
      // the encoder's answer to them is the JSON body fuzz target's.
      "pellix://auth/callback?code=a%2Fb&state=%22x%22#frag", "pellix://sub-delims/!$&'()*+,;=:@~?/?#/?",
      "quorvane://unicode/%C3%A9%E2%82%AC/%F0%9F%98%80%00",   "pellix://[::1]:9/",
      "pellix://long/" + std::string(1 << 20, 'x'),           "pellix://slashes/a/b/c/",
  };
  for (std::size_t i = 0; i < links.size(); ++i) {
    sim.application.openUrls({links[i]});
    run();
    const host::HttpRequest& request = sim.http.sent.at(i)->request;
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.url.absoluteString(), "http://127.0.0.1:8080/api/protocol-handler");
    EXPECT_THAT(request.headers, ElementsAre(Pair("Content-Type", "application/json")));
    const auto json = nlohmann::json::parse(body(i));
    EXPECT_EQ(json.size(), 1u);
    EXPECT_EQ(json.at("url").get<std::string>(), links[i]);
    // Compact: no whitespace outside the string.
    EXPECT_EQ(body(i).substr(0, 8), "{\"url\":\"");
    sim.http.answer(i, 204);
    run();
  }
}

TEST_F(LinksTest, ALinkTheEncoderRefusesIsSentWithoutABody) {
  launch();
  becomeReady();
  sim.json.refuse = true;
  sim.application.openUrls({"pellix://x"});
  run();
  ASSERT_EQ(sim.http.sent.size(), 1u);
  EXPECT_FALSE(sim.http.sent[0]->request.body);
}

TEST_F(LinksTest, ACompletionAfterTheDelegateIsGoneDoesNothing) {
  launch();
  becomeReady();
  sim.application.openUrls({"pellix://x"});
  run();
  sim.takeEvents();
  app.reset();
  sim.http.answer(0, 204);
  run();
  EXPECT_THAT(sim.takeEvents(), IsEmpty());
}

}  // namespace
}  // namespace pellix::testing
