// After readiness the server's output is drained without waking the main thread.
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

}  // namespace
}  // namespace pellix::testing
