#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/url.h"

namespace pellix::host {

// At most this many links wait in the delegate's queue, on every platform: links that would pass it are
// refused as a whole, so that a launch that hands them over is told and nothing is taken and then dropped.
// A queued link costs a few hundred bytes, so a full queue stays within a few megabytes.
inline constexpr std::size_t kMaxQueuedLinks = 10'000;

// The bounds of an orderly quit, on every platform (supervisor/shutdown.cpp): the server drains for at most
// kQuitDrainTime after the end of its input, what remains of its tree gets kQuitStopGrace after the stop
// request before it is killed, and the reaping takes at most kQuitReapTime. An instance therefore ends within
// kLongestQuit of its quit's start, which is what a launch waits for (host/shared/instance_launch.h).
inline constexpr std::chrono::seconds kQuitDrainTime{5};
inline constexpr std::chrono::seconds kQuitStopGrace{2};
inline constexpr std::chrono::seconds kQuitReapTime{1};
inline constexpr std::chrono::seconds kLongestQuit = kQuitDrainTime + kQuitStopGrace + kQuitReapTime;

// The delegate's answer to a termination request. Cancel is part of the platform's vocabulary;
// the shell never gives it.
enum class TerminateReply { kCancel = 0, kNow = 1, kLater = 2 };

// Callbacks from the platform's application object into the shell. All arrive on the main thread.
class ApplicationDelegate {
 public:
  virtual ~ApplicationDelegate() = default;
  // Once, when the event loop has started.
  virtual void applicationDidFinishLaunching() = 0;
  // URLs handed to the application by the desktop, in the order given.
  virtual void applicationOpenUrls(const std::vector<Url>& urls) = 0;
  // How many links the delegate holds that it has not handed on yet; the application bounds it.
  virtual std::size_t queuedLinkCount() const { return 0; }
  // The user brought the running application back (a second launch without links).
  virtual bool applicationShouldHandleReopen(bool hasVisibleWindows) = 0;
  // Every termination request asks this first.
  virtual TerminateReply applicationShouldTerminate() = 0;
};

// What a menu item does, shared by the core and every host, so that the desktop's own entry points (the
// "open" action of a second launch, the tray) reach the item they mean without matching names.
enum class MenuAction {
  kNone,        // a separator
  kOpenPellix,  // the delegate's openPellix action; the item carries it as its target
  kTerminate,   // terminate, handled by the application object: it starts the termination handshake
};

// One entry of the application menu. An item with a target runs it when chosen; an item without a
// target sends its action to the application object, which handles only MenuAction::kTerminate.
struct MenuItem {
  bool separator = false;
  std::string title;          // shown text; empty for a separator
  std::string keyEquivalent;  // one lower-case letter, used with the platform's default modifier
  MenuAction action = MenuAction::kNone;
  std::function<void()> target;

  static MenuItem makeSeparator() { return MenuItem{true, {}, {}, MenuAction::kNone, {}}; }
};

struct Menu {
  std::vector<MenuItem> items;
};

// The platform's application object. The rules every platform shares (the termination handshake, the menu
// dispatch, handing the platform's callbacks to the delegate) live here, once, in the public operations,
// which are not virtual. A platform fills in the few hooks that need its own calls: end the event loop, show
// the alert, open a URL, show the menu. Main thread only.
class Application {
 public:
  Application() = default;
  virtual ~Application() = default;

  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // --- Called by the core -------------------------------------------------------------------------------

  // The application does not own its delegate.
  void setDelegate(std::weak_ptr<ApplicationDelegate> delegate) { delegate_ = std::move(delegate); }
  // Keeps the menu for the dispatch and shows it.
  void setMainMenu(Menu menu);

  // Starts the termination sequence, which asks the delegate's applicationShouldTerminate; without a
  // delegate the run ends at once. A request made while a reply is pending, or after the run has ended,
  // is ignored. It may end the event loop before it returns.
  void terminate();
  // Completes a termination answered with kLater: yes ends the run, no lets it go on. A reply that nobody
  // asked for (none pending) is ignored.
  void replyToApplicationShouldTerminate(bool shouldTerminate);

  // Shows a modal alert with one default button and returns once the user dismissed it.
  void runModalAlert(const std::string& messageText, const std::string& informativeText);
  // Opens the URL with the user's default handler for its scheme. Whether it worked is not reported.
  void openUrl(const Url& url) { openUrlImpl(url); }

  // --- Called by the platform ---------------------------------------------------------------------------

  void finishLaunching();
  // Hands the links to the delegate if they fit beside those it holds (kMaxQueuedLinks) and returns true;
  // otherwise takes none of them and returns false. Without a delegate nothing is taken.
  bool openUrls(const std::vector<Url>& urls);
  // The answer of the delegate; false without one.
  bool reopen(bool hasVisibleWindows);
  // The user chose item `index` of the main menu. Out of range: nothing.
  void chooseMenuItem(std::size_t index);
  // Dispatches the first item of the main menu with this action, as if chosen. None: nothing.
  void performMenuAction(MenuAction action);

  const Menu& mainMenu() const { return menu_; }
  // True once the run has ended (the loop is ending or has ended).
  bool ended() const { return state_ == State::kEnded; }
  // True while a termination answered with kLater waits for its reply.
  bool replyPending() const { return state_ == State::kAwaitingReply; }
  // True from the start of a quit on: a reply to a termination is pending, or the run has ended. Such an
  // application takes no new work.
  bool quitting() const { return replyPending() || ended(); }
  // True while the alert is up. Any thread: a host that takes requests on a thread of its own reads it there.
  bool showingAlert() const { return showingAlert_.load(); }

 protected:
  // Ends the event loop. Called once.
  virtual void endRunImpl() = 0;
  virtual void runModalAlertImpl(const std::string& messageText, const std::string& informativeText) = 0;
  virtual void openUrlImpl(const Url& url) = 0;
  // Shows the menu; choosing an entry calls chooseMenuItem with its index.
  virtual void setMainMenuImpl(const Menu& menu) = 0;
  // The delegate agreed to a termination request (kNow; kLater, until a reply of no; or a yes given inside
  // its answer): from here on the run takes no new work. Called once per agreement, before the run ends.
  virtual void terminationStartedImpl() {}
  // Each step of the termination handshake, for hosts that record what happened (the simulated one).
  virtual void traceHandshake(std::string_view /*step*/) {}

 private:
  enum class State { kRunning, kAwaitingReply, kEnded };

  void startTermination();
  void end();
  void dispatch(const MenuItem& item);

  std::weak_ptr<ApplicationDelegate> delegate_;
  Menu menu_;
  State state_ = State::kRunning;
  bool terminationStarted_ = false;  // terminationStartedImpl was called for the current request
  std::atomic<bool> showingAlert_{false};
};

}  // namespace pellix::host
