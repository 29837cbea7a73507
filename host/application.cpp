/*
 * Runs the termination handshake as a small state machine and routes menu choices and desktop
 * requests to the delegate or the platform's hooks. A request moves kRunning to kAwaitingReply;
 * the delegate's answer or a later reply moves it back to kRunning or on to kEnded, which nothing
 * leaves. The delegate is held weakly, so an operation that needs it locks it for the length of
 * the call and copes with its absence.
 */
#include "host/application.h"

#include <utility>

namespace pellix::host {

void Application::setMainMenu(Menu menu) {
  menu_ = std::move(menu);
  // Passes the stored menu, since the parameter has been moved from.
  setMainMenuImpl(menu_);
}

void Application::runModalAlert(const std::string& messageText, const std::string& informativeText) {
  showingAlert_ = true;
  runModalAlertImpl(messageText, informativeText);
  showingAlert_ = false;
}

void Application::terminate() {
  if (state_ == State::kEnded) return;
  if (state_ == State::kAwaitingReply) {
    traceHandshake("terminate ignored");
    return;
  }
  traceHandshake("terminate");
  const auto delegate = delegate_.lock();
  if (!delegate) {
    end();
    return;
  }
  // Set before asking, so that a reply from inside the delegate's answer counts and a nested
  // terminate is ignored.
  state_ = State::kAwaitingReply;
  const TerminateReply reply = delegate->applicationShouldTerminate();
  // The delegate may have replied already, from inside its answer; that reply decided.
  if (state_ != State::kAwaitingReply) return;
  switch (reply) {
    case TerminateReply::kNow:
      traceHandshake("reply now");
      startTermination();
      end();
      break;
    case TerminateReply::kLater:
      traceHandshake("reply later");
      startTermination();
      break;
    case TerminateReply::kCancel:
      traceHandshake("reply cancel");
      state_ = State::kRunning;
      break;
  }
}

void Application::replyToApplicationShouldTerminate(bool shouldTerminate) {
  if (state_ != State::kAwaitingReply) {
    traceHandshake("reply ignored");
    return;
  }
  traceHandshake(shouldTerminate ? "reply yes" : "reply no");
  if (shouldTerminate) {
    // A yes given inside the delegate's answer comes before the answer itself.
    startTermination();
    end();
  } else {
    // Lets the next agreed request call terminationStartedImpl again.
    terminationStarted_ = false;
    state_ = State::kRunning;
  }
}

void Application::startTermination() {
  // After kLater the hook has already run; the yes that follows must not run it twice.
  if (std::exchange(terminationStarted_, true)) return;
  terminationStartedImpl();
}

void Application::end() {
  state_ = State::kEnded;
  endRunImpl();
}

void Application::finishLaunching() {
  if (const auto delegate = delegate_.lock()) delegate->applicationDidFinishLaunching();
}

bool Application::openUrls(const std::vector<Url>& urls) {
  const auto delegate = delegate_.lock();
  if (!delegate) return false;
  const std::size_t queued = delegate->queuedLinkCount();
  // The first test keeps the subtraction from wrapping. With 9,990 links queued, 10 more fit and
  // 11 are refused.
  if (queued > kMaxQueuedLinks || urls.size() > kMaxQueuedLinks - queued) return false;
  delegate->applicationOpenUrls(urls);
  return true;
}

bool Application::reopen(bool hasVisibleWindows) {
  const auto delegate = delegate_.lock();
  return delegate ? delegate->applicationShouldHandleReopen(hasVisibleWindows) : false;
}

void Application::chooseMenuItem(std::size_t index) {
  if (index < menu_.items.size()) dispatch(menu_.items[index]);
}

void Application::performMenuAction(MenuAction action) {
  // Separators carry kNone, so the search would otherwise stop at one.
  if (action == MenuAction::kNone) return;
  for (const MenuItem& item : menu_.items) {
    if (item.action == action) {
      dispatch(item);
      return;
    }
  }
}

void Application::dispatch(const MenuItem& item) {
  if (item.separator) return;
  if (item.target) {
    // A copy: the target may replace the menu, and with it this item.
    const std::function<void()> target = item.target;
    target();
  } else if (item.action == MenuAction::kTerminate) {
    terminate();
  }
}

}  // namespace pellix::host
