#pragma once

// The launch of `pellix`, in the one order every host runs. First the decision, before any application
// delegate exists: the command line's own answers (--help, --version, a refusal), the check of the number of
// links, then the instance lock and the launch protocol (host/shared/instance_launch.h), which either hands
// the work to the running instance or makes this process the instance. Then, as the instance: the hand-over
// channel is served (with the admission rules around serveHandOver), the application's launch (the menu and
// the server), the launch's own links, and the event loop. A host supplies only the platform's steps, as
// LaunchHooks; the simulated host supplies them too, so its tests run the order that ships.

#include <optional>
#include <string>

#include "host/application.h"
#include "host/shared/command_line.h"
#include "host/shared/instance_launch.h"
#include "host/system.h"

namespace pellix::host {

// The platform's steps of a launch. Each does one thing; the order and every decision are the sequence's.
class LaunchHooks {
 public:
  virtual ~LaunchHooks() = default;

  // Where the launch's messages go ("pellix: …").
  virtual ErrorLog& errors() = 0;
  // Writes `text` and a line feed on standard output (--help, --version) or standard error (a refused command
  // line), whatever else takes the launch's messages.
  enum class Stream { kOutput, kError };
  virtual void writeStandard(Stream stream, const std::string& text) = 0;
  // The instance lock and the hand-over channel for a launch that hands `work` over, and the clock of its
  // waits; they live as long as the hooks. None when the platform has no lock to offer: the hook has said
  // why on errors(), and the launch runs alone, as the instance (--quit fails).
  virtual std::optional<LaunchPorts> openLaunchPorts(const HandOverWork& work) = 0;
  // Serves the hand-over channel from now on, each request answered by `serve`, which holds every admission
  // rule. `serve` runs on the main thread; a channel received on another thread calls it there through
  // onMainThread. False when this instance must not run (the hook has said why).
  virtual bool listen(HandOverServe serve) = 0;
  // For a channel received on a thread of its own: `serve` taken to the main thread (a bounded wait there).
  // Rules that need no main thread (the alert's) are applied around it, on the receiving thread.
  virtual HandOverServe onMainThread(HandOverServe serve) { return serve; }
  // Whether the desktop's own messages reach this instance now (its name on the session bus, where the
  // desktop delivers through one). A desktop's launch waits for that (awaitUntilReachable).
  virtual bool desktopReachesInstance() { return true; }
  // The application object of the instance.
  virtual Application& application() = 0;
  // Runs the event loop until the application ends, with the platform's steps that follow the server's
  // launch (the session bus, the display). Returns at once when the run has ended already.
  virtual void runEventLoop() = 0;
};

// The launch's decision, before any delegate is made. An exit status when this launch is done (it printed
// its help, was refused, handed its work over, failed to, or was --quit); none when this process is the
// instance, which then makes its delegate and calls runInstance.
std::optional<int> decideLaunch(LaunchHooks& hooks, const CommandLine& command);

// As the instance: serves the channel, launches the application, queues the launch's own links and runs the
// event loop. Returns the exit status: 0 after the run (the delegate's own status comes on top), 1 when the
// instance must not run.
int runInstance(LaunchHooks& hooks, const CommandLine& command);

// The work a launch of `command` hands over: its links, --open, a reopen, or (started by the desktop) an
// "await".
HandOverWork handOverWorkOf(const CommandLine& command);

}  // namespace pellix::host
