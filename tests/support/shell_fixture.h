#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "host/sim/sim_host.h"
#include "shell/pellix_app.h"

namespace pellix::testing {

using namespace std::chrono_literals;
using host::sim::Duration;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

inline std::string banner(const std::string& port) {
  return "Quorvane Desktop running successfully on http://127.0.0.1:" + port + "\n";
}

inline const std::string kAlert =
    "alert Pellix could not start | Download and reinstall Pellix from https://pellix.app/download.";

// The shell on the simulated platform, with a good bundle at /opt/Pellix.
class ShellTest : public ::testing::Test {
 protected:
  ShellTest() { sim.application.setDelegate(app); }

  // The platform finishes launching: menu, then the server launch. Clears the event log.
  void launch() {
    sim.application.finishLaunching();
    sim.scheduler.runUntilIdle();
    sim.takeEvents();
  }
  // The server announces `port` and the main queue runs. Clears the event log.
  void becomeReady(const std::string& port = "4321") {
    sim.child().writeOutput(banner(port));
    sim.scheduler.runUntilIdle();
    sim.takeEvents();
  }
  void run() { sim.scheduler.runUntilIdle(); }

  host::sim::SimHost sim;
  std::shared_ptr<PellixApp> app = std::make_shared<PellixApp>(sim.host());
};

}  // namespace pellix::testing
