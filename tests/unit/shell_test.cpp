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

TEST_F(ShellTest, MenuIsInstalledBeforeTheLaunchAndItsItemsReachTheirActions) {
  sim.application.finishLaunching();
  ASSERT_GE(sim.log.size(), 2u);
  EXPECT_EQ(sim.log[0], "menu installed");
  EXPECT_EQ(sim.log[1], "isExecutableFile /opt/Pellix/node");
  run();
  becomeReady("4321");

  // The desktop's own ways in (a second launch's --open, the D-Bus actions, the tray) name the action; the
  // shared dispatch must bring each to the item's target or to the application's handshake.
  sim.application.performMenuAction(host::MenuAction::kOpenPellix);
  EXPECT_THAT(sim.takeEvents(), ElementsAre("open http://127.0.0.1:4321"));
  sim.application.chooseMenuItem(1);  // the separator does nothing
  EXPECT_THAT(sim.takeEvents(), IsEmpty());
  sim.application.performMenuAction(host::MenuAction::kTerminate);
  EXPECT_THAT(sim.takeEvents(), ElementsAre("terminate", "input.write closed", "reply later"));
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
