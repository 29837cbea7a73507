// The application object's rules, shared by every host: the termination handshake and the menu dispatch.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/sim/sim_host.h"

namespace pellix::testing {
namespace {

using host::TerminateReply;
using ::testing::ElementsAreArray;

// A delegate that answers termination requests from a script. An answer may carry a reply that the
// delegate gives from inside its answer, before it returns.
struct Answer {
  // Returned only after any reply in replyInside has been given, so it may come too late to decide
  // anything.
  TerminateReply reply;
  // Empty means the delegate stays silent while it is asked. A held false is a real "no", so code
  // must test whether a value is present before it reads the value.
  std::optional<bool> replyInside;
};

// Writes into the same log as the simulated application in the handshake tests, so the order of
// "asked" among the application's own entries can be checked.
class ScriptedDelegate final : public host::ApplicationDelegate {
 public:
  ScriptedDelegate(host::Application& application, host::sim::EventLog& log, std::deque<Answer> answers)
      : application_(application), log_(log), answers_(std::move(answers)) {}

  void applicationDidFinishLaunching() override {}
  void applicationOpenUrls(const std::vector<host::Url>& /*urls*/) override {}
  bool applicationShouldHandleReopen(bool /*hasVisibleWindows*/) override { return false; }
  // Each request uses up one answer. The answer is copied and popped before the inside reply runs,
  // so the script has already moved on if that reply leads back here. With an empty script, at(0)
  // throws, so a request the case did not foresee fails the test instead of passing unnoticed.
  TerminateReply applicationShouldTerminate() override {
    log_.push_back("asked");
    const Answer answer = answers_.at(0);
    answers_.pop_front();
    if (answer.replyInside) application_.replyToApplicationShouldTerminate(*answer.replyInside);
    return answer.reply;
  }

 private:
  // Both are references, so the tests declare the log and the application before the delegate that
  // uses them.
  host::Application& application_;
  host::sim::EventLog& log_;
  std::deque<Answer> answers_;
};

// One step of a handshake script: "terminate", or a reply "yes" or "no".
void takeStep(host::Application& application, const std::string& step) {
  if (step == "terminate") {
    application.terminate();
  } else {
    // Every step other than "terminate" is a reply, and every word but "yes" counts as "no".
    application.replyToApplicationShouldTerminate(step == "yes");
  }
}

struct HandshakeCase {
  std::string name;
  // One answer per time the delegate is asked, in order. Answers left over are not checked; the
  // number of "asked" entries in expectedLog shows how many were used.
  std::deque<Answer> answers;
  std::vector<std::string> steps;  // "terminate", "yes" or "no" (a reply)
  std::vector<std::string> expectedLog;
  bool expectedEnded;
};

class HandshakeTest : public ::testing::TestWithParam<HandshakeCase> {};

TEST_P(HandshakeTest, FollowsTheSharedRules) {
  const HandshakeCase& c = GetParam();
  host::sim::EventLog log;
  host::sim::SimApplication application(log);
  // The delegate takes its own copy of the answers, because it pops them while the test parameter
  // is const and shared.
  const auto delegate = std::make_shared<ScriptedDelegate>(application, log, c.answers);
  application.setDelegate(delegate);

  for (const std::string& step : c.steps) {
    takeStep(application, step);
    // Never both ended and waiting for a reply.
    EXPECT_FALSE(application.ended() && application.replyPending()) << "after " << step;
  }
  // Compares the whole log in order, so an extra, missing or swapped entry fails as well.
  EXPECT_THAT(log, ElementsAreArray(c.expectedLog));
  EXPECT_EQ(application.ended(), c.expectedEnded);
}

constexpr auto kNow = TerminateReply::kNow;
constexpr auto kLater = TerminateReply::kLater;
constexpr auto kCancel = TerminateReply::kCancel;

// An inside reply replaces the entry for the returned answer: with {kLater, true} the log goes
// from "asked" straight to "reply yes", without "reply later", and the "yes" that follows is
// ignored because nothing is pending. A terminate during a pending reply logs "terminate ignored",
// while one after the end logs nothing. The case names become test names, so they must be unique
// and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, HandshakeTest,
    ::testing::Values(
        HandshakeCase{"Now", {{kNow, {}}}, {"terminate"}, {"terminate", "asked", "reply now"}, true},
        HandshakeCase{"LaterThenYes",
                      {{kLater, {}}},
                      {"terminate", "yes"},
                      {"terminate", "asked", "reply later", "reply yes"},
                      true},
        HandshakeCase{"LaterThenNoThenAskedAgain",
                      {{kLater, {}}, {kNow, {}}},
                      {"terminate", "no", "terminate"},
                      {"terminate", "asked", "reply later", "reply no", "terminate", "asked", "reply now"},
                      true},
        HandshakeCase{"RepeatedRequestsWhileAReplyIsPendingAreIgnored",
                      {{kLater, {}}},
                      {"terminate", "terminate", "terminate", "yes"},
                      {"terminate", "asked", "reply later", "terminate ignored", "terminate ignored", "reply yes"},
                      true},
        HandshakeCase{"AReplyNobodyAskedForIsIgnored",
                      {{kNow, {}}},
                      {"yes", "no", "terminate"},
                      {"reply ignored", "reply ignored", "terminate", "asked", "reply now"},
                      true},
        HandshakeCase{"AReplyGivenInsideTheAnswerDecides",
                      {{kLater, true}},
                      {"terminate", "yes"},
                      {"terminate", "asked", "reply yes", "reply ignored"},
                      true},
        HandshakeCase{"ANoGivenInsideTheAnswerKeepsRunning",
                      {{kLater, false}},
                      {"terminate"},
                      {"terminate", "asked", "reply no"},
                      false},
        HandshakeCase{"CancelKeepsRunningAndTheNextRequestAsksAgain",
                      {{kCancel, {}}, {kNow, {}}},
                      {"terminate", "terminate"},
                      {"terminate", "asked", "reply cancel", "terminate", "asked", "reply now"},
                      true},
        HandshakeCase{"RequestsAfterTheEndAreNotAsked",
                      {{kNow, {}}},
                      {"terminate", "terminate", "yes"},
                      {"terminate", "asked", "reply now", "reply ignored"},
                      true}),
    [](const ::testing::TestParamInfo<HandshakeCase>& info) { return info.param.name; });

// A host that counts the starts of a quit: the point from which the Linux host takes no new work and gives
// up its name on the bus. Each agreement of the delegate is one start; a cancel or a "no" inside the answer
// is none, since the run goes on.
class QuitStartCountingApplication final : public host::Application {
 public:
  int started = 0;

 private:
  // The platform hooks do nothing here, so the counts come from the shared handshake rules alone.
  void endRunImpl() override {}
  void runModalAlertImpl(const std::string& /*messageText*/, const std::string& /*informativeText*/) override {}
  void openUrlImpl(const host::Url& /*url*/) override {}
  void setMainMenuImpl(const host::Menu& /*menu*/) override {}
  void terminationStartedImpl() override {
    ++started;
    // Checked inside the hook, because once terminate() or the reply has returned, the order of
    // the two can no longer be seen.
    EXPECT_FALSE(ended()) << "the start of a quit comes before the run ends";
  }
};

TEST(TerminationStarted, OncePerAgreementAndNeverWhenTheRunGoesOn) {
  struct Case {
    std::string name;
    std::deque<Answer> answers;
    std::vector<std::string> steps;
    int expected;
  };
  // A kLater counts when it is given, not when its reply comes. In LaterThenNoThenNow the kLater
  // is one start although "no" follows, and the kNow is the second, which makes 2. In LaterThenYes
  // the repeated terminate and the "yes" add nothing, so it stays at 1.
  const std::vector<Case> cases = {
      {"Now", {{kNow, {}}}, {"terminate"}, 1},
      {"LaterThenYes", {{kLater, {}}}, {"terminate", "terminate", "yes"}, 1},
      {"LaterThenNoThenNow", {{kLater, {}}, {kNow, {}}}, {"terminate", "no", "terminate"}, 2},
      {"Cancel", {{kCancel, {}}}, {"terminate"}, 0},
      {"NoInsideTheAnswer", {{kLater, false}}, {"terminate"}, 0},
      {"YesInsideTheAnswer", {{kLater, true}}, {"terminate", "yes"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host::sim::EventLog log;
    QuitStartCountingApplication application;
    const auto delegate = std::make_shared<ScriptedDelegate>(application, log, c.answers);
    application.setDelegate(delegate);
    for (const std::string& step : c.steps) {
      takeStep(application, step);
    }
    EXPECT_EQ(application.started, c.expected);
  }
}

TEST(HandshakeWithoutDelegate, EndsAtOnce) {
  host::sim::EventLog log;
  host::sim::SimApplication application(log);
  // With nobody to ask, the log holds neither "asked" nor a reply entry.
  application.terminate();
  EXPECT_TRUE(application.ended());
  EXPECT_THAT(log, ElementsAreArray({"terminate"}));
}

TEST(MenuDispatch, TargetsRunAndTargetlessItemsReachOnlyTheTerminationHandshake) {
  host::sim::EventLog log;
  host::sim::SimApplication application(log);
  // The menu target captures this counter by reference, so it must outlive every choice made
  // below.
  int opened = 0;
  host::Menu menu;
  menu.items.push_back(host::MenuItem{
      .title = "Open", .keyEquivalent = {}, .action = host::MenuAction::kOpenPellix, .target = [&] { ++opened; }});
  menu.items.push_back(host::MenuItem::makeSeparator());
  // Without a target, only the terminate action means something to the application object.
  menu.items.push_back(
      host::MenuItem{.title = "Other", .keyEquivalent = {}, .action = host::MenuAction::kOpenPellix, .target = {}});
  menu.items.push_back(
      host::MenuItem{.title = "Quit", .keyEquivalent = {}, .action = host::MenuAction::kTerminate, .target = {}});
  application.setMainMenu(menu);
  // Drops anything logged while the menu was set, so the check for an empty log covers the choices
  // alone.
  log.clear();

  application.chooseMenuItem(std::size_t{0});
  application.performMenuAction(host::MenuAction::kOpenPellix);  // the first item with the action
  // Three choices that must do nothing: the separator, the item without a target, and index 99 in
  // a menu of four items.
  application.chooseMenuItem(std::size_t{1});
  application.chooseMenuItem(std::size_t{2});
  application.chooseMenuItem(std::size_t{99});
  application.performMenuAction(host::MenuAction::kNone);
  // One from index 0 and one from the lookup by action, which stops at "Open" and does not go on
  // to "Other".
  EXPECT_EQ(opened, 2);
  EXPECT_THAT(log, ::testing::IsEmpty());

  // "Quit" has no target, so the action goes to the handshake, and without a delegate the run ends
  // at once.
  application.performMenuAction(host::MenuAction::kTerminate);
  EXPECT_THAT(log, ElementsAreArray({"terminate"}));
  EXPECT_TRUE(application.ended());
}

}  // namespace
}  // namespace pellix::testing
