/*
 * Builds the lock and the hand-over channel on plain shared state, with every wait expressed as a
 * condition passed to SimWaits::block. A request is encoded by the sending peer, queued at the
 * server, read back and answered there, and the answer returns as bytes in the same connection
 * object. Since block doesn't tell why it returned, the code after a wait looks at the state
 * again.
 */
#include "host/sim/sim_launch_ports.h"

#include <utility>

namespace pellix::host::sim {

// Due tasks run first, as they may already fulfil `ready`. Then the clock goes from event to
// event: with the deadline 500 away and a task due in 120, it moves by 120 and checks again before
// going further.
void SchedulerWaits::block(const std::function<bool()>& ready, LaunchTime wakeAt) {
  scheduler_.runUntilIdle();
  while (!ready() && scheduler_.now() < wakeAt) {
    const Duration untilWake = std::chrono::ceil<Duration>(wakeAt - scheduler_.now());
    const std::optional<Duration> next = scheduler_.nextDelay();
    scheduler_.advanceBy(next && *next < untilWake ? *next : untilWake);
  }
}

// With a deadline already past it doesn't wait and just reports whether the process has ended.
bool SimInstanceProcess::waitForEnd(LaunchTime deadline) {
  if (!waits_.ended(process_) && waits_.now() < deadline) {
    waits_.block([this] { return waits_.ended(process_); }, deadline);
  }
  return waits_.ended(process_);
}

class SimLock::View final : public LaunchLock {
 public:
  View(SimLock& lock, long process, SimWaits& waits) : lock_(lock), process_(process), waits_(waits) {}
  bool tryAcquire() override {
    // 0 means free. A process that already holds the lock succeeds again, which waitToAcquire
    // relies on.
    if (lock_.holder_ != 0 && lock_.holder_ != process_) return false;
    lock_.holder_ = process_;
    return true;
  }
  bool waitToAcquire(LaunchTime deadline) override {
    if (!tryAcquire() && waits_.now() < deadline) {
      waits_.block([this] { return lock_.holder_ == 0; }, deadline);
    }
    // Decides the result for each path: true again if the first try succeeded, and after a wait
    // true only if the lock is free by now.
    return tryAcquire();
  }
  // Frees the lock only if this process holds it, so a release without holding it leaves another's
  // lock alone.
  void release() override { lock_.processEnded(process_); }
  // Null when the lock is free or this process's own. The result stays tied to the process that
  // holds the lock now, even if the lock changes hands later.
  std::unique_ptr<InstanceProcess> holder() override {
    if (lock_.holder_ == 0 || lock_.holder_ == process_) return nullptr;
    return std::make_unique<SimInstanceProcess>(waits_, lock_.holder_);
  }

 private:
  SimLock& lock_;
  long process_;
  SimWaits& waits_;
};

std::unique_ptr<LaunchLock> SimLock::openFor(long process, SimWaits& waits) {
  return std::make_unique<View>(*this, process, waits);
}

namespace {

// The launch of a request on a simulated channel.
class SimSender final : public HandOverSender {
 public:
  explicit SimSender(const SimHandOverServer::Connection& connection) : connection_(connection) {}
  // Read from the connection at each call, so it turns false as soon as the sender gives up.
  bool waits() const override { return !connection_.senderGone; }

 private:
  const SimHandOverServer::Connection& connection_;
};

class SimPeer final : public HandOverPeer {
 public:
  SimPeer(SimWaits& waits, std::shared_ptr<SimHandOverServer> server, const Duration* delivery)
      : waits_(waits), server_(std::move(server)), delivery_(delivery) {}
  std::unique_ptr<InstanceProcess> process() override {
    return std::make_unique<SimInstanceProcess>(waits_, server_->process());
  }
  HandOverReply send(const HandOverWork& work, LaunchTime deadline) override {
    if (delivery_ != nullptr && *delivery_ > Duration{0}) {
      // Nothing ends this wait early; the message arrives after exactly the delivery time.
      waits_.block([] { return false; }, waits_.now() + *delivery_);
    }
    // A message to this process reaches it while it lives, also after it gave the channel up.
    if (server_->ended()) return {HandOverAnswer::kUnreachable, {}};
    const std::shared_ptr<SimHandOverServer::Connection> connection = server_->accept();
    connection->reader.add(encodeHandOver(handOverOf(work)));
    // An instance that isn't stopped answers within this call, so the wait below is skipped. A
    // stopped one leaves the request queued until setStopped(false) or the deadline.
    server_->serveWaiting();
    if (!connection->answer && waits_.now() < deadline) {
      waits_.block([this, connection] { return connection->answer.has_value() || server_->ended(); }, deadline);
    }
    // Checked before anything else, so an answer given just before the process ended still counts.
    if (connection->answer) return decodeHandOverAnswer(*connection->answer);
    // Past its deadline the launch closes its connection, as the real ones do.
    connection->senderGone = true;
    return {HandOverAnswer::kUnreachable, {}};
  }

 private:
  SimWaits& waits_;
  std::shared_ptr<SimHandOverServer> server_;
  const Duration* delivery_;
};

}  // namespace

// The queue and the sender share the connection, so a request outlives a sender that gave up.
std::shared_ptr<SimHandOverServer::Connection> SimHandOverServer::accept() {
  waiting_.push_back(std::make_shared<Connection>());
  return waiting_.back();
}

// Stops at the first request that is not whole, even if later ones are, to keep the order of
// connection. The flags are tested before each request, so a stop or an end during one holds back
// the next.
void SimHandOverServer::serveWaiting() {
  while (!stopped_ && !ended_ && !waiting_.empty() &&
         waiting_.front()->reader.state() != HandOverMessageReader::State::kIncomplete) {
    const std::shared_ptr<Connection> connection = waiting_.front();
    // Taken off before it is answered, so that a call made while `serve_` runs could not answer it
    // a second time.
    waiting_.pop_front();
    // A launch that gave up has closed its connection; the instance still reads the request, and the
    // sequence's rules decide what becomes of it.
    const HandOverReply reply = answerHandOver(connection->reader, [&](const HandOverMessage& message) {
      return serve_(workOf(message), SimSender(*connection));
    });
    if (!connection->senderGone) connection->answer = encodeHandOverAnswer(reply);
  }
}

void SimHandOverServer::setStopped(bool stopped) {
  stopped_ = stopped;
  // When stopping, this call serves nothing, since the loop tests `stopped_` first; when
  // continuing, it answers the waiting requests before returning.
  serveWaiting();
}

std::unique_ptr<HandOverPeer> SimHandOverChannel::connect() {
  std::shared_ptr<SimHandOverServer> server = serving_();
  if (!server) return nullptr;
  // The peer keeps the server it found here, even if another instance serves the channel by the
  // time it sends.
  return std::make_unique<SimPeer>(waits_, std::move(server), delivery_);
}

}  // namespace pellix::host::sim
