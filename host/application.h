#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/url.h"

namespace pellix::host {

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
  // The user brought the running application back (a second launch without links).
  virtual bool applicationShouldHandleReopen(bool hasVisibleWindows) = 0;
  // Every termination request asks this first.
  virtual TerminateReply applicationShouldTerminate() = 0;
};

// One entry of the application menu. An item with a target runs it when chosen; an item without a
// target sends its action to the application object, which handles only "terminate:".
struct MenuItem {
  bool separator = false;
  std::string title;          // shown text; empty for a separator
  std::string keyEquivalent;  // one lower-case letter, used with the platform's default modifier
  std::string action;         // the action's name, for example "openPellix" or "terminate:"
  std::function<void()> target;

  static MenuItem makeSeparator() { return MenuItem{true, {}, {}, {}, {}}; }
};

struct Menu {
  std::vector<MenuItem> items;
};

// The platform's application object.
class Application {
 public:
  virtual ~Application() = default;

  // The application does not own its delegate.
  virtual void setDelegate(std::weak_ptr<ApplicationDelegate> delegate) = 0;
  virtual void setMainMenu(Menu menu) = 0;

  // Starts the termination sequence, which asks the delegate's applicationShouldTerminate. It may
  // end the event loop before it returns. Requests made while a later reply is pending are ignored.
  virtual void terminate() = 0;
  // Completes a termination answered with kLater.
  virtual void replyToApplicationShouldTerminate(bool shouldTerminate) = 0;

  // Shows a modal alert with one default button and returns once the user dismissed it.
  virtual void runModalAlert(const std::string& messageText, const std::string& informativeText) = 0;
  // Opens the URL with the user's default handler for its scheme. Whether it worked is not reported.
  virtual void openUrl(const Url& url) = 0;
};

}  // namespace pellix::host
