#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/host.h"
#include "supervisor/banner_scanner.h"

namespace pellix {

// The application delegate: the shell's one object. It starts the desktop server, learns its port
// from the server's output, opens the page, forwards deep links one at a time and lets the server stop
// in order at quit. All of its state is read and written on the main thread; background callbacks
// reach it only through main-queue tasks that hold a weak reference.
class PellixApp final : public host::ApplicationDelegate, public std::enable_shared_from_this<PellixApp> {
 public:
  // Makes the child process object and the two pipes, and does nothing else.
  explicit PellixApp(host::Host& host);
  // Releases the fields. It does not stop the child: the end of its standard input and the platform's
  // parent-death signal do that when the process ends.
  ~PellixApp() override;

  PellixApp(const PellixApp&) = delete;
  PellixApp& operator=(const PellixApp&) = delete;

  // Platform callbacks.
  void applicationDidFinishLaunching() override;
  void applicationOpenUrls(const std::vector<host::Url>& urls) override;
  std::size_t queuedLinkCount() const override { return pendingLinks.size(); }
  bool applicationShouldHandleReopen(bool hasVisibleWindows) override;
  host::TerminateReply applicationShouldTerminate() override;

  // The exit status for the process once the event loop has returned: 1 after the startup alert,
  // so that scripts and service managers see the failure; 0 otherwise.
  int exitStatus() const { return startupFailed_ ? 1 : 0; }

 private:
  // Application shell.
  host::Menu makeMainMenu();
  void openPellix();
  void startupError();

  // Server supervision.
  void launchServer();
  // Says why the server cannot start, then shows the startup alert.
  void cannotStartServer(const std::string& reason);
  // The server's output read, and its exit seen, on the main thread.
  void watchServerOutput();
  void watchServerExit();
  // The server's exit: the step a quit waits for, or else a failure.
  void serverEnded();
  void readOutput(const host::Bytes& chunk);
  void finish(host::MainQueue::TimePoint deadline);
  // Polls until nothing of the server's tree remains or `deadline`; at the deadline the tree is killed,
  // unless `killed` says it was already, and then the reply goes out.
  void awaitTreeEnd(host::MainQueue::TimePoint deadline, bool killed);
  // Posts the next poll of a quit, which runs `step` unless the server's exit ran it first.
  void pollAgain(std::function<void()> step);
  // The server's exit during a quit: the step that waits for the next poll runs now.
  void serverEndedDuringQuit();
  void replyToQuit();

  // Link forwarding.
  void forwardNextLink();

  host::Host& host_;

  std::unique_ptr<host::ChildProcess> daemon;
  std::unique_ptr<host::Pipe> input;
  std::unique_ptr<host::Pipe> output;
  std::optional<host::Url> endpoint;
  std::deque<host::Url> pendingLinks;
  BannerScanner outputBuffer;  // what the unfinished line of the server's output can still become
  // Set at readiness. From then on the output's readability handler drops what it reads instead of
  // posting it, so a server that keeps writing costs no main-queue task per chunk. Atomic, as the handler
  // may run on another thread.
  std::shared_ptr<std::atomic<bool>> outputIgnored_ = std::make_shared<std::atomic<bool>>(false);
  bool quitting = false;
  bool forwarding = false;

  bool startupFailed_ = false;
  // The step of a quit that the next poll runs (it captures this object; the poll holds it strongly),
  // and the number of the latest poll posted: an earlier one finds it changed and does nothing.
  std::function<void()> resumeQuit_;
  std::uint64_t quitRound_ = 0;
};

}  // namespace pellix
