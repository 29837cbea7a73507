// Learning the port from the server's output.
#include "tests/support/shell_fixture.h"

namespace pellix::testing {
namespace {

const std::string kPrefix = "Quorvane Desktop running successfully on http://127.0.0.1:";

struct OutputCase {
  const char* name;
  std::vector<std::string> chunks;
  std::optional<std::string> port;  // the accepted port's decimal text; none when no banner is accepted
};

class ReadinessTest : public ShellTest, public ::testing::WithParamInterface<OutputCase> {};

TEST_P(ReadinessTest, FindsTheFirstValidBanner) {
  const OutputCase& c = GetParam();
  launch();
  for (const std::string& chunk : c.chunks) {
    if (!chunk.empty()) sim.child().writeOutput(chunk);
  }
  run();
  if (c.port) {
    EXPECT_THAT(sim.takeEvents(), ElementsAre("console Pellix listening on http://127.0.0.1:" + *c.port,
                                              "open http://127.0.0.1:" + *c.port));
  } else {
    EXPECT_THAT(sim.takeEvents(), IsEmpty());
  }
}

std::vector<OutputCase> outputCases() {
  std::vector<OutputCase> cases = {
      {"whole", {banner("4321")}, "4321"},
      {"lines before it", {"starting\nloading config\n", "more\n" + banner("5000")}, "5000"},
      {"two banners in one chunk", {banner("1111") + banner("2222")}, "1111"},
      {"banner in a later chunk is ignored", {banner("1111"), banner("2222")}, "1111"},
      {"port 0 skipped, later banner accepted", {banner("0") + banner("81")}, "81"},
      {"port 0 then banner in a later chunk", {banner("0"), banner("82")}, "82"},
      {"65535", {banner("65535")}, "65535"},
      {"65536 skipped", {banner("65536")}, std::nullopt},
      {"99999999999 skipped", {banner("99999999999")}, std::nullopt},
      {"plus sign", {banner("+80")}, "80"},
      {"leading zeros", {banner("080")}, "80"},
      {"many leading zeros", {banner("0000000000000000000000443")}, "443"},
      {"minus zero", {banner("-0")}, std::nullopt},
      {"minus port", {banner("-80")}, std::nullopt},
      {"two signs", {banner("++80")}, std::nullopt},
      {"sign alone", {banner("+")}, std::nullopt},
      {"no digits", {banner("")}, std::nullopt},
      {"space before the prefix", {" " + banner("80")}, std::nullopt},
      {"other letter case", {"quorvane Desktop running successfully on http://127.0.0.1:80\n"}, std::nullopt},
      {"space after the digits", {kPrefix + "80 \n"}, std::nullopt},
      {"space before the digits", {kPrefix + " 80\n"}, std::nullopt},
      {"tab after the digits", {kPrefix + "80\t\n"}, std::nullopt},
      {"slash after the digits", {kPrefix + "80/\n"}, std::nullopt},
      {"path after the digits", {kPrefix + "80/app\n"}, std::nullopt},
      {"arabic-indic digits", {kPrefix + "\xd9\xa8\xd9\xa0\n"}, std::nullopt},
      {"CR LF never ends the banner", {kPrefix + "80\r\n"}, std::nullopt},
      {"CR LF joins the banner to the next line", {kPrefix + "80\r\nrest\n"}, std::nullopt},
      {"CR LF split across chunks", {kPrefix + "80\r", "\n", banner("90")}, std::nullopt},
      {"lone CR is not a line end", {"junk\r" + banner("80")}, std::nullopt},
      {"CR LF line before a banner", {"log line\r\n\n" + banner("83")}, "83"},
      {"no final line feed", {kPrefix + "80"}, std::nullopt},
      {"two line feeds give an empty line", {"\n\n" + banner("84")}, "84"},
      {"invalid UTF-8 before it", {"\xff\xfe\xc3(\xe2\x82\n\xf0\x9f\x98\n", banner("85")}, "85"},
      {"truncated sequence right before the line feed", {"\xe2\x82", "\n" + banner("86")}, "86"},
      {"NUL in an earlier line", {std::string("a\0b\n", 4) + banner("87")}, "87"},
      {"byte-order mark before the prefix", {"\xef\xbb\xbf" + banner("88")}, std::nullopt},
      {"NEL is not a line end", {"x\xc2\x85" + banner("89")}, std::nullopt},
  };
  // The banner cut at every position into two reads, and into single bytes.
  const std::string whole = "noise\n" + banner("54321") + "after\n";
  for (std::size_t cut = 1; cut < whole.size(); ++cut) {
    cases.push_back({"cut", {whole.substr(0, cut), whole.substr(cut)}, "54321"});
  }
  OutputCase bytes{"one byte per read", {}, "54321"};
  for (char ch : whole) bytes.chunks.emplace_back(1, ch);
  cases.push_back(bytes);
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Outputs, ReadinessTest, ::testing::ValuesIn(outputCases()), [](const auto& info) {
  std::string name = std::to_string(info.index) + "_" + info.param.name;
  for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
});

// Nothing waits on the clock for the banner: a server that takes half an hour to announce itself is
// neither given up on nor stopped, and what it wrote before the wait still counts.
TEST_F(ShellTest, ABannerThatTakesMinutesIsStillWaitedForAndThenWorksAsUsual) {
  launch();
  const std::string whole = "building assets\n" + banner("4321");
  const std::size_t cut = whole.find("http://");
  sim.child().writeOutput(whole.substr(0, cut));
  run();
  EXPECT_EQ(sim.scheduler.pendingCount(), 0u) << "no deadline is armed for the banner";
  sim.scheduler.advanceBy(std::chrono::minutes(30));
  EXPECT_THAT(sim.takeEvents(), IsEmpty());  // no alert, no stop request, no termination
  EXPECT_TRUE(sim.child().isRunning());
  EXPECT_FALSE(sim.application.terminated());

  sim.child().writeOutput(whole.substr(cut));
  run();
  EXPECT_THAT(sim.takeEvents(),
              ElementsAre("console Pellix listening on http://127.0.0.1:4321", "open http://127.0.0.1:4321"));
}

TEST_F(ShellTest, AtReadinessWithLinksWaitingTheConsoleLineComesBeforeForwardingAndThePageWaits) {
  launch();
  sim.application.openUrls({"pellix://waiting"});
  sim.child().writeOutput(banner("7000"));
  run();
  EXPECT_THAT(sim.takeEvents(), ElementsAre("console Pellix listening on http://127.0.0.1:7000",
                                            "POST http://127.0.0.1:7000/api/protocol-handler"));
}

TEST_F(ShellTest, OutputAfterReadinessIsDrainedButIgnoredAndTheEndRemovesTheHandler) {
  launch();
  becomeReady("7000");
  sim.child().writeOutput(banner("7001") + "lots of log\n");
  run();
  EXPECT_THAT(sim.takeEvents(), IsEmpty());
  sim.outputPipe().readEnd().deliverEnd();
  EXPECT_FALSE(sim.outputPipe().readEnd().hasReadabilityHandler());
}

TEST_F(ShellTest, OutputThatEndsWithoutABannerLeavesTheShellWaiting) {
  launch();
  sim.child().writeOutput(kPrefix + "80");
  sim.outputPipe().readEnd().deliverEnd();
  run();
  EXPECT_THAT(sim.takeEvents(), ElementsAre("output.read handler removed"));
  sim.application.chooseMenuItem("Open Pellix");
  EXPECT_THAT(sim.takeEvents(), IsEmpty());
}

TEST_F(ShellTest, ChunksForAGoneDelegateAreDroppedAndTheHandlerStillRemovesItselfAtTheEnd) {
  launch();
  // The handler as the platform holds it; here on a handle that outlives the delegate.
  host::FileHandle::ReadabilityHandler handler = sim.outputPipe().readEnd().handler();
  sim.child().writeOutput(banner("80"));  // posted, not yet run
  app.reset();
  host::sim::SimFileHandle detached(sim.log, "detached");
  detached.setReadabilityHandler(handler);
  sim.takeEvents();

  const std::string more = banner("81");
  detached.deliver(host::Bytes(more.begin(), more.end()));
  run();
  EXPECT_THAT(sim.takeEvents(), IsEmpty());
  detached.deliverEnd();
  EXPECT_FALSE(detached.hasReadabilityHandler());
  EXPECT_THAT(sim.takeEvents(), ElementsAre("detached handler removed"));
}

// A banner that arrives while a quit is under way is handled as at any other time: the endpoint is set,
// the console line written, and the page opened or the waiting links sent. The quit goes on at its own
// pace meanwhile.
struct BannerDuringQuit {
  const char* name;
  std::vector<std::string> links;          // waiting before the banner
  std::vector<std::string> atBanner;       // what the banner causes
  std::vector<std::string> afterRequests;  // what the completion of its link requests causes
  friend void PrintTo(const BannerDuringQuit& c, std::ostream* os) { *os << c.name; }
};

class BannerDuringQuitTest : public ShellTest, public ::testing::WithParamInterface<BannerDuringQuit> {};

TEST_P(BannerDuringQuitTest, IsActedOnLikeAnyOtherAndTheQuitKeepsItsPace) {
  const BannerDuringQuit& c = GetParam();
  launch();
  sim.application.openUrls(c.links);
  sim.child().behaviour.exitAfterInputClosed = 300ms;
  sim.application.chooseMenuItem("Quit Pellix");
  sim.scheduler.advanceBy(150ms);
  EXPECT_THAT(sim.takeEvents(), ElementsAre("terminate", "input.write closed", "reply later"));

  sim.child().writeOutput(banner("4321"));
  run();
  EXPECT_EQ(sim.takeEvents(), c.atBanner);
  // Link requests that complete during the wait are followed by the page, as at any other time.
  for (std::size_t i = 0; i < sim.http.sent.size(); ++i) sim.http.answer(i, 204);
  run();
  EXPECT_EQ(sim.takeEvents(), c.afterRequests);
  // The endpoint stays set: the menu opens the page.
  sim.application.chooseMenuItem("Open Pellix");
  EXPECT_THAT(sim.takeEvents(), ElementsAre("open http://127.0.0.1:4321"));

  // The server leaves 300 ms after its input closed; the poll at that moment replies.
  sim.scheduler.advanceBy(149ms);
  EXPECT_THAT(sim.takeEvents(), IsEmpty());
  sim.scheduler.advanceBy(1ms);
  EXPECT_THAT(sim.takeEvents(), ElementsAre("child exited 0", "output.read handler removed", "reply yes"));
  EXPECT_EQ(app->exitStatus(), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, BannerDuringQuitTest,
                         ::testing::Values(BannerDuringQuit{"NoLinksWaiting",
                                                            {},
                                                            {"console Pellix listening on http://127.0.0.1:4321",
                                                             "open http://127.0.0.1:4321"},
                                                            {}},
                                           BannerDuringQuit{"LinksWaiting",
                                                            {"pellix://waiting"},
                                                            {"console Pellix listening on http://127.0.0.1:4321",
                                                             "POST http://127.0.0.1:4321/api/protocol-handler"},
                                                            {"open http://127.0.0.1:4321"}}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pellix::testing
