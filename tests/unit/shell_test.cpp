// The delegate's own behaviour: construction, menu, opening the page, reopen and the startup alert.
#include "tests/support/shell_fixture.h"

namespace pellix::testing {
namespace {

TEST_F(ShellTest, ConstructionMakesTheChildAndPipesAndDoesNothingElse) {
  EXPECT_THAT(sim.log, IsEmpty());
  ASSERT_EQ(sim.processes.children.size(), 1u);
  ASSERT_EQ(sim.processes.pipes.size(), 2u);
  EXPECT_NE(sim.processes.pipes[0], sim.processes.pipes[1]);
  EXPECT_FALSE(sim.child().configuration());
  EXPECT_FALSE(sim.child().launched());
}

TEST_F(ShellTest, MenuIsInstalledBeforeTheLaunch) {
  sim.application.finishLaunching();
  ASSERT_GE(sim.log.size(), 2u);
  EXPECT_EQ(sim.log[0], "menu installed");
  EXPECT_EQ(sim.log[1], "isExecutableFile /opt/Pellix/node");

  const auto& items = sim.application.mainMenu()->items;
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].title, "Open Pellix");
  EXPECT_EQ(items[0].keyEquivalent, "o");
  EXPECT_EQ(items[0].action, "openPellix");
  EXPECT_TRUE(items[0].target);
  EXPECT_TRUE(items[1].separator);
  EXPECT_EQ(items[2].title, "Quit Pellix");
  EXPECT_EQ(items[2].keyEquivalent, "q");
  EXPECT_EQ(items[2].action, "terminate:");
  EXPECT_FALSE(items[2].target);  // reaches the application's termination handshake
}

TEST_F(ShellTest, MenuIsPresentWhenAFailedLaunchShowsTheAlert) {
  sim.files.executables.clear();
  sim.application.finishLaunching();
  EXPECT_THAT(sim.log,
              ElementsAre("menu installed", "isExecutableFile /opt/Pellix/node", kAlert, "terminate", "reply now"));
}

TEST_F(ShellTest, OpenAndReopenBeforeReadinessDoNothingAndAreNotReplayed) {
  launch();
  sim.application.chooseMenuItem("Open Pellix");
  EXPECT_FALSE(sim.application.reopen(false));
  EXPECT_FALSE(sim.application.reopen(true));
  run();
  EXPECT_THAT(sim.log, IsEmpty());

  sim.child().writeOutput(banner("4321"));
  run();
  // Readiness opens the page once; the earlier requests add nothing.
  EXPECT_THAT(sim.takeEvents(),
              ElementsAre("console Pellix listening on http://127.0.0.1:4321", "open http://127.0.0.1:4321"));
}

TEST_F(ShellTest, AfterReadinessEveryOpenAndReopenOpensTheEndpointOnceMore) {
  launch();
  becomeReady("4321");
  sim.application.chooseMenuItem("Open Pellix");
  for (bool visible : {false, true}) EXPECT_FALSE(sim.application.reopen(visible));
  EXPECT_THAT(sim.takeEvents(),
              ElementsAre("open http://127.0.0.1:4321", "open http://127.0.0.1:4321", "open http://127.0.0.1:4321"));
}

TEST_F(ShellTest, StartupAlertHasTheExactTextsAndIsFollowedByATerminationRequest) {
  launch();
  sim.child().exit(0);
  sim.takeEvents();
  run();
  EXPECT_THAT(sim.takeEvents(), ElementsAre(kAlert, "terminate", "reply now"));
  EXPECT_TRUE(sim.application.terminated());
  EXPECT_EQ(app->exitStatus(), 1);
}

TEST_F(ShellTest, QuitItemReachesTheTerminationHandshake) {
  launch();
  becomeReady();
  sim.application.chooseMenuItem("Quit Pellix");
  EXPECT_THAT(sim.takeEvents(), ElementsAre("terminate", "input.write closed", "reply later"));
  run();
  EXPECT_THAT(sim.takeEvents(), ElementsAre("child exited 0", "output.read handler removed", "reply yes"));
  EXPECT_TRUE(sim.application.terminated());
  EXPECT_EQ(app->exitStatus(), 0);
}

}  // namespace
}  // namespace pellix::testing
