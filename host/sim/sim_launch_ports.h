#pragma once

// The instance lock and the hand-over channel of simulated launches (host/shared/instance_launch.h), which the
// simulated session (sim_launch.h) and the hosts' contract tests use. Every wait is on the virtual clock: a
// waiting object gives the turn to the rest of the simulation (SimWaits::block) until what it waits for holds
// or its deadline has come. Requests travel as bytes in the shared encoding and are read with the shared
// reader (host/shared/hand_over_message.h), as on the socket and the pipe.

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "host/shared/hand_over_message.h"
#include "host/shared/instance_launch.h"
#include "host/sim/sim_host.h"

namespace pellix::host::sim {

// The simulation that simulated launch objects wait in.
class SimWaits {
 public:
  virtual ~SimWaits() = default;
  virtual LaunchTime now() const = 0;
  // Lets the rest of the simulation run until `ready` holds, at most until `wakeAt` on the virtual clock.
  virtual void block(const std::function<bool()>& ready, LaunchTime wakeAt) = 0;
  // Whether the simulated process `process` has ended.
  virtual bool ended(long process) const = 0;
};

// Waits on the thread that runs `scheduler`: its virtual clock moves to the next due task or event until what
// is awaited holds or the deadline has come, so every wait takes no real time and ends at an exact instant.
// Processes end when the test says so (end).
class SchedulerWaits : public SimWaits {
 public:
  explicit SchedulerWaits(Scheduler& scheduler) : scheduler_(scheduler) {}
  LaunchTime now() const override { return scheduler_.now(); }
  void block(const std::function<bool()>& ready, LaunchTime wakeAt) override;
  bool ended(long process) const override { return ended_.contains(process); }
  void end(long process) { ended_.insert(process); }

 private:
  Scheduler& scheduler_;
  std::set<long> ended_;
};

// A simulated process, as a launch waits for it.
class SimInstanceProcess final : public InstanceProcess {
 public:
  SimInstanceProcess(SimWaits& waits, long process) : waits_(waits), process_(process) {}
  long id() const override { return process_; }
  bool waitForEnd(LaunchTime deadline) override;

 private:
  SimWaits& waits_;
  long process_;
};

// The instance lock under one name: held by one simulated process at a time, and given back by the system
// when that process ends.
class SimLock {
 public:
  long holder() const { return holder_; }
  // The process ended: its lock is free.
  void processEnded(long process) {
    if (holder_ == process) holder_ = 0;
  }
  // The lock as the launch of `process` uses it; this and `waits` outlive it.
  std::unique_ptr<LaunchLock> openFor(long process, SimWaits& waits);

 private:
  class View;
  long holder_ = 0;
};

// The instance's end of a simulated channel. Each connection's bytes are read with the shared reader; whole
// (or too large) requests are answered with `serve` one connection at a time, in the order of connection, as
// the pipe does. While the instance is stopped, requests wait; once its process has ended, none is served.
class SimHandOverServer {
 public:
  struct Connection {
    HandOverMessageReader reader;
    std::optional<std::string> answer;  // the answer's bytes once answered ("": closed unanswered)
    bool senderGone = false;            // the launch stopped waiting and closed its connection
  };

  SimHandOverServer(long process, HandOverServe serve) : process_(process), serve_(std::move(serve)) {}
  long process() const { return process_; }

  std::shared_ptr<Connection> accept();
  // Answers the requests that wait, in order, until one that is not whole yet.
  void serveWaiting();
  // SIGSTOP: requests wait unserved. SIGCONT (`stopped` false) serves those that waited.
  void setStopped(bool stopped);
  bool stopped() const { return stopped_; }
  void end() { ended_ = true; }
  bool ended() const { return ended_; }

 private:
  long process_;
  HandOverServe serve_;
  bool stopped_ = false;
  bool ended_ = false;
  std::deque<std::shared_ptr<Connection>> waiting_;
};

// The channel as a launch uses it: it connects to the instance that `serving` names (null: none serves now).
// A message takes `delivery` (when given) to reach the instance.
class SimHandOverChannel final : public HandOverChannel {
 public:
  using Serving = std::function<std::shared_ptr<SimHandOverServer>()>;
  SimHandOverChannel(SimWaits& waits, Serving serving, const Duration* delivery = nullptr)
      : waits_(waits), serving_(std::move(serving)), delivery_(delivery) {}
  std::unique_ptr<HandOverPeer> connect() override;

 private:
  SimWaits& waits_;
  Serving serving_;
  const Duration* delivery_;
};

}  // namespace pellix::host::sim
