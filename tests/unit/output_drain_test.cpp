// The server's output is drained without posting to the main thread once it no longer matters.
#include "tests/support/shell_fixture.h"

namespace pellix::testing {
namespace {

TEST_F(ShellTest, OutputAfterReadinessIsReadButPostsNothingToTheMainQueue) {
  launch();
  // Before readiness every chunk goes to the main thread, where the banner is looked for.
  sim.child().writeOutput("starting\n");
  EXPECT_EQ(sim.scheduler.pendingCount(), 1u);
  run();
  becomeReady();

  sim.child().writeOutput("a request was served\n");
  sim.child().writeOutput(banner("9999"));
  EXPECT_EQ(sim.scheduler.pendingCount(), 0u);
  run();
  EXPECT_THAT(sim.takeEvents(), IsEmpty());
}

// A server that dies before its banner can leave a process of its own writing to the pipe. While the
// alert is up the main queue runs nothing, so chunks posted then would only pile up; and a banner that
// comes after the failure must not open the browser on a server that is gone.
TEST_F(ShellTest, OutputAfterTheStartupFailedIsReadButIgnored) {
  launch();
  sim.child().exit(1, /*outputStaysOpen=*/true);
  run();
  sim.takeEvents();

  sim.child().writeOutput("still talking\n");
  sim.child().writeOutput(banner("9999"));
  EXPECT_EQ(sim.scheduler.pendingCount(), 0u);
  run();
  EXPECT_THAT(sim.takeEvents(), IsEmpty());
}

}  // namespace
}  // namespace pellix::testing
