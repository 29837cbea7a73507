// Starting the server from the bundle, and what its exit means.
#include "tests/support/shell_fixture.h"

namespace pellix::testing {
namespace {

using ::testing::Contains;
using ::testing::Not;

TEST_F(ShellTest, TheChildGetsTheRuntimeTheScriptTheAppFolderAndThePipes) {
  launch();
  const auto& config = sim.child().configuration();
  ASSERT_TRUE(config);
  EXPECT_EQ(config->executable, "/opt/Pellix/node");
  EXPECT_THAT(config->arguments, ElementsAre("/opt/Pellix/resources/app/dist/src/bin/desktop.js"));
  EXPECT_EQ(config->workingDirectory, "/opt/Pellix/resources/app");
  EXPECT_EQ(config->standardInput, &sim.inputPipe());
  EXPECT_EQ(config->standardOutput, &sim.outputPipe());
  EXPECT_TRUE(sim.child().isRunning());
}

TEST_F(ShellTest, TheEnvironmentIsTheShellsWithTheTwoVariablesSetOverInheritedValues) {
  sim.processes.environment_ = {{"HOME", "/home/u"},
                                {"PATH", "/usr/bin"},
                                {"PELLIX_DESKTOP_PORT", "8080"},
                                {"PELLIX_APP_EXE", "/somewhere/else"},
                                {"EMPTY", ""}};
  launch();
  EXPECT_EQ(sim.child().configuration()->environment, (host::Environment{{"HOME", "/home/u"},
                                                                         {"PATH", "/usr/bin"},
                                                                         {"PELLIX_DESKTOP_PORT", "0"},
                                                                         {"PELLIX_APP_EXE", "/opt/Pellix/pellix"},
                                                                         {"EMPTY", ""}}));
}

TEST_F(ShellTest, CallbacksAreAttachedBeforeTheLaunch) {
  sim.application.finishLaunching();
  EXPECT_THAT(sim.log, ElementsAre("menu installed", "isExecutableFile /opt/Pellix/node",
                                   "fileExists /opt/Pellix/resources/app/dist/src/bin/desktop.js", "configure",
                                   "output.read handler set", "termination handler set", "launch"));
}

struct BundleFault {
  const char* name;
  std::function<void(host::sim::SimHost&)> make;
  std::vector<std::string> tests;  // the file tests made before the alert
  std::string error;               // the line on standard error that says which check failed
};

class BundleFaultTest : public ShellTest, public ::testing::WithParamInterface<BundleFault> {};

TEST_P(BundleFaultTest, OneAlertNothingConfiguredNothingAttachedNothingLaunched) {
  GetParam().make(sim);
  sim.application.finishLaunching();
  run();
  std::vector<std::string> expected = {"menu installed"};
  for (const auto& t : GetParam().tests) expected.push_back(t);
  for (const char* e : {kAlert.c_str(), "terminate", "reply now"}) expected.emplace_back(e);
  EXPECT_EQ(sim.takeEvents(), expected);
  EXPECT_FALSE(sim.child().configuration());
  EXPECT_FALSE(sim.child().hasTerminationHandler());
  EXPECT_FALSE(sim.outputPipe().readEnd().hasReadabilityHandler());
  EXPECT_FALSE(sim.child().launched());
  EXPECT_TRUE(sim.application.terminated());
  EXPECT_EQ(app->exitStatus(), 1);
  EXPECT_THAT(sim.errors.lines, ElementsAre("pellix: cannot start the server: " + GetParam().error));
}

const std::string kNodeTest = "isExecutableFile /opt/Pellix/node";
const std::string kScriptTest = "fileExists /opt/Pellix/resources/app/dist/src/bin/desktop.js";
const std::string kRuntimeError = "the runtime /opt/Pellix/node is not an executable file";

INSTANTIATE_TEST_SUITE_P(
    Faults, BundleFaultTest,
    ::testing::Values(BundleFault{"no executable location",
                                  [](auto& s) { s.bundle.executable.reset(); },
                                  {},
                                  "the location of the running program is unknown"},
                      BundleFault{"no resources location",
                                  [](auto& s) { s.bundle.resources.reset(); },
                                  {},
                                  "the location of the bundle's resources is unknown"},
                      // Present but not executable (or a directory): the script is not tested.
                      BundleFault{"runtime not executable",
                                  [](auto& s) {
                                    s.files.executables.clear();
                                    s.files.entries.insert("/opt/Pellix/node");
                                  },
                                  {kNodeTest},
                                  kRuntimeError},
                      BundleFault{"runtime and script missing",
                                  [](auto& s) {
                                    s.files.executables.clear();
                                    s.files.entries.clear();
                                  },
                                  {kNodeTest},
                                  kRuntimeError},
                      BundleFault{
                          "script missing",
                          [](auto& s) { s.files.entries.clear(); },
                          {kNodeTest, kScriptTest},
                          "the server script /opt/Pellix/resources/app/dist/src/bin/desktop.js does not exist"}),
    [](const auto& info) {
      std::string name = info.param.name;
      for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

TEST_F(ShellTest, AFailedLaunchShowsTheAlertAndNothingElse) {
  sim.child().failLaunch = true;
  sim.application.finishLaunching();
  run();
  const auto events = sim.takeEvents();
  EXPECT_THAT(events, Contains("launch failed"));
  // The alert is the same for every cause; the platform's reason appears nowhere.
  EXPECT_EQ(std::count(events.begin(), events.end(), kAlert), 1);
  EXPECT_THAT(events, Not(Contains(::testing::StartsWith("console"))));
  EXPECT_EQ(events.back(), "reply now");
  // The reason goes to standard error only.
  EXPECT_THAT(sim.errors.lines, ElementsAre("pellix: cannot start the server: No such file or directory"));
}

// The server ending while the shell is not quitting is one scenario, whenever it happens: the exit is
// seen, the output's end too, then the one alert with its exact texts, and the termination it requests
// is answered now, with exit status 1.
enum class Moment { kBeforeAnyOutput, kInTheMiddleOfTheBannerLine, kHoursAfterReadiness };

struct UnexpectedExit {
  const char* name;
  Moment moment;
  int status;
  std::string error;  // the line on standard error
};

class UnexpectedExitTest : public ShellTest, public ::testing::WithParamInterface<UnexpectedExit> {};

TEST_P(UnexpectedExitTest, EndsTheShellWithTheAlert) {
  launch();
  switch (GetParam().moment) {
    case Moment::kBeforeAnyOutput:
      break;
    case Moment::kInTheMiddleOfTheBannerLine:
      sim.child().writeOutput("Quorvane Desktop running successfully on http://127.0.0.1:43");
      break;
    case Moment::kHoursAfterReadiness:
      becomeReady();
      sim.scheduler.advanceBy(std::chrono::hours(3));
      break;
  }
  sim.takeEvents();
  sim.child().exit(GetParam().status);
  run();
  const std::string exited = "child exited " + std::to_string(GetParam().status);
  EXPECT_THAT(sim.takeEvents(), ElementsAre(exited, "output.read handler removed", kAlert, "terminate", "reply now"));
  EXPECT_TRUE(sim.application.terminated());
  EXPECT_EQ(app->exitStatus(), 1);
  EXPECT_THAT(sim.errors.lines, ElementsAre(GetParam().error));
}

INSTANTIATE_TEST_SUITE_P(
    Moments, UnexpectedExitTest,
    ::testing::Values(UnexpectedExit{"BeforeAnyOutput", Moment::kBeforeAnyOutput, 0,
                                     "pellix: the server ended before it was ready: it exited with status 0"},
                      UnexpectedExit{"InTheMiddleOfTheBannerLine", Moment::kInTheMiddleOfTheBannerLine, 1,
                                     "pellix: the server ended before it was ready: it exited with status 1"},
                      UnexpectedExit{"HoursAfterReadiness", Moment::kHoursAfterReadiness, -9,
                                     "pellix: the server ended unexpectedly: it was ended by signal 9"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ShellTest, AnExitForAGoneDelegateDoesNothing) {
  launch();
  sim.child().exit(1);
  sim.takeEvents();
  app.reset();
  run();
  EXPECT_THAT(sim.takeEvents(), IsEmpty());
}

}  // namespace
}  // namespace pellix::testing
