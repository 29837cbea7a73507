#pragma once

// The interface between the shell and its session module (libpellix-session.so), which holds everything
// of the instance that needs GIO: its name and interfaces on the session bus, and the browser launch. The
// shell loads the module after the server's launch, so that GIO and the libraries it brings are loaded
// while the server starts, not before. No GLib or GIO types appear here.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "host/shared/instance_launch.h"
#include "host/system.h"

namespace pellix::host::linux_host {

// The application as the session module calls it, on the main thread.
class SessionRequests {
 public:
  virtual ~SessionRequests() = default;

  // Work that another launch or the desktop sent: org.freedesktop.Application's Activate, Open and
  // ActivateAction, or the actions "open" and "quit" of org.gtk.Actions. `activationToken`: the one in the
  // request's platform data, if any. `answerAwaited`: false when the sender asked for no reply, so that
  // nobody would learn of a refusal. The reply's `detail` is the text a refused sender is given.
  virtual HandOverReply serveRequest(const HandOverWork& work, std::optional<std::string> activationToken,
                                     bool answerAwaited) = 0;
};

// How a page is opened in the browser.
struct BrowserLaunch {
  std::vector<std::string> unsetVariables;     // removed from the browser's environment
  std::optional<std::string> activationToken;  // given to the browser, under both of its variable names
};

struct BrowserLaunched {
  bool opened = false;       // a handler was started at all
  std::optional<pid_t> pid;  // the process this one started, when it started one itself
};

// The instance on the session bus, and the browser launch. Main thread only. The destructor withdraws the
// interfaces from the bus; it does not give the name up (the process's end does).
class Session {
 public:
  virtual ~Session() = default;

  // Connects to the session bus, serves org.freedesktop.Application and the actions "open" and "quit" on
  // the application's object path, then asks for the application id's name. What fails is said on the
  // error log; the instance runs on without it. Once.
  virtual void registerOnBus() = 0;
  // Gives the name up, when it is held; from then on requests go to the next instance.
  virtual void releaseName() = 0;
  // Sends what waits in the connection (replies, the release of the name).
  virtual void flush() = 0;

  // Opens `uri` with the desktop's default handler, in a session of its own (browser_launcher.h).
  virtual BrowserLaunched openInBrowser(const std::string& uri, const BrowserLaunch& launch) = 0;
  // Reads the desktop's handlers once, on a worker thread (GIO's first look-up reads every desktop file's
  // folder), so that the page's launch at readiness finds its handler at once. Called while the server
  // starts.
  virtual void prepareBrowser() = 0;
};

// The module's one entry point: a new Session that calls `requests` and writes to `errors`; both must
// outlive it.
using SessionFactory = Session* (*)(SessionRequests& requests, ErrorLog& errors);
inline constexpr char kSessionModule[] = "pellix-session";
inline constexpr char kSessionFactory[] = "pellix_session_new";

}  // namespace pellix::host::linux_host
