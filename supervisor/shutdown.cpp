// Letting the server stop in order when the application is asked to quit.
#include <chrono>

#include "shell/PellixMac.h"

namespace pellix {

namespace {
constexpr std::chrono::seconds kDrainTime{5};
constexpr std::chrono::milliseconds kPollInterval{100};
}  // namespace

host::TerminateReply PellixApp::applicationShouldTerminate() {
  if (!daemon->isRunning()) return host::TerminateReply::kNow;
  quitting = true;
  // End of input is the server's request to exit.
  input->fileHandleForWriting().closeFile();
  // On the monotonic clock, which a step of the wall clock does not move.
  const host::MainQueue::TimePoint deadline = host_.mainQueue.now() + kDrainTime;
  // The polls hold the delegate strongly, so the reply is always sent.
  host_.mainQueue.async([self = shared_from_this(), deadline] { self->finish(deadline); });
  return host::TerminateReply::kLater;
}

void PellixApp::finish(host::MainQueue::TimePoint deadline) {
  if (daemon->isRunning() && host_.mainQueue.now() < deadline) {
    host_.mainQueue.asyncAfter(kPollInterval, [self = shared_from_this(), deadline] { self->finish(deadline); });
    return;
  }
  if (daemon->isRunning()) daemon->terminate();
  host_.application.replyToApplicationShouldTerminate(true);
}

}  // namespace pellix
