// Letting the server stop in order when the application is asked to quit, and ending whatever of its
// process tree is left.
//
// The order: the end of input, polls every 0.1 s for at most 5 s while the server runs, then one stop
// request to every process of the tree that remains; whatever is still there 2 s later is killed. Only
// then does the application end, so no process of the server's tree outlives an orderly quit.
#include <chrono>
#include <cstdint>
#include <functional>
#include <utility>

#include "shell/pellix_app.h"

namespace pellix {

namespace {
// The bounds are every platform's (host/application.h), which a launch that waits for a quit relies on.
constexpr std::chrono::seconds kDrainTime = host::kQuitDrainTime;
// Between the stop request and the kill, as long as a server's helpers get to leave on their own.
constexpr std::chrono::seconds kStopGrace = host::kQuitStopGrace;
// After the kill the ended processes are reaped within a poll or two; a process stuck in the kernel must
// not hold the quit, so the reply goes out after this time whatever remains.
constexpr std::chrono::seconds kReapTime = host::kQuitReapTime;
constexpr std::chrono::milliseconds kPollInterval{100};
}  // namespace

host::TerminateReply PellixApp::applicationShouldTerminate() {
  // After a startup failure the server is gone, but processes it started may remain: they are ended
  // first, so the answer is later rather than now.
  if (!daemon->isRunning() && !daemon->treeRemains()) return host::TerminateReply::kNow;
  quitting = true;
  // End of input is the server's request to exit.
  input->fileHandleForWriting().closeFile();
  // On the monotonic clock, which a step of the wall clock does not move.
  const host::MainQueue::TimePoint deadline = host_.mainQueue.now() + kDrainTime;
  // The polls hold the delegate strongly, so the reply is always sent.
  host_.mainQueue.async([self = shared_from_this(), deadline] { self->finish(deadline); });
  return host::TerminateReply::kLater;
}

void PellixApp::pollAgain(std::function<void()> step) {
  const std::uint64_t round = ++quitRound_;
  resumeQuit_ = step;
  host_.mainQueue.asyncAfter(kPollInterval, [self = shared_from_this(), round, step = std::move(step)] {
    // A poll whose step already ran early, at the server's exit, does nothing.
    if (self->quitRound_ == round) step();
  });
}

void PellixApp::serverEndedDuringQuit() {
  if (!resumeQuit_) return;  // no poll waits: the step that runs next sees the exit itself
  const std::function<void()> step = std::exchange(resumeQuit_, nullptr);
  ++quitRound_;
  step();
}

void PellixApp::replyToQuit() {
  resumeQuit_ = nullptr;
  ++quitRound_;
  host_.application.replyToApplicationShouldTerminate(true);
}

void PellixApp::finish(host::MainQueue::TimePoint deadline) {
  resumeQuit_ = nullptr;
  if (daemon->isRunning() && host_.mainQueue.now() < deadline) {
    pollAgain([this, deadline] { finish(deadline); });
    return;
  }
  // The server has left or its time is up: what remains of its tree gets the one stop request.
  if (!daemon->treeRemains()) {
    replyToQuit();
    return;
  }
  daemon->terminate();
  awaitTreeEnd(host_.mainQueue.now() + kStopGrace, false);
}

void PellixApp::awaitTreeEnd(host::MainQueue::TimePoint deadline, bool killed) {
  // The server's own exit counts once the platform has seen it, so it is reaped before the reply.
  resumeQuit_ = nullptr;
  const bool remains = daemon->isRunning() || daemon->treeRemains();
  if (remains && host_.mainQueue.now() < deadline) {
    pollAgain([this, deadline, killed] { awaitTreeEnd(deadline, killed); });
    return;
  }
  if (remains && !killed) {
    daemon->kill();
    awaitTreeEnd(host_.mainQueue.now() + kReapTime, true);
    return;
  }
  replyToQuit();
}

}  // namespace pellix
