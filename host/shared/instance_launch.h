#pragma once

// The launch of `pellix`, written once for every host: "am I the instance, or do I hand my work over and
// wait?", `pellix --quit`, and the running instance's answer to work handed to it. A host supplies two small
// parts: the instance lock (held by the instance for its whole run, and given back by the system when its
// process ends) and the hand-over channel (served by the instance while it takes work). Every wait is bounded
// by a deadline on the host's monotonic clock; the simulated host moves that clock itself.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/application.h"
#include "host/main_queue.h"
#include "host/system.h"
#include "host/url.h"

namespace pellix::host {

using LaunchTime = MainQueue::TimePoint;

// How long a launch waits for an instance that is quitting or starting (not serving the channel yet), and
// how long `--quit` waits for it to end: the longest orderly quit, and a margin for the process's own end
// after its server's (closing its files, its last lines).
inline constexpr std::chrono::seconds kInstanceEndMargin{2};
inline constexpr std::chrono::seconds kInstanceWait = kLongestQuit + kInstanceEndMargin;
static_assert(kInstanceWait > kLongestQuit, "a launch must outwait the quit of the instance it waits for");
// While a launch waits for the lock, it looks this often whether an instance serves the channel now.
inline constexpr std::chrono::milliseconds kChannelPoll{50};

// What a launch hands to the running instance.
struct HandOverWork {
  enum class Kind {
    kNothing,        // a launch without links: the instance reopens (its page in the browser)
    kLinks,          // `links`, in order
    kOpen,           // --open: the menu's open item
    kQuit,           // --quit
    kAwaitInstance,  // started by the desktop for a message that the desktop delivers itself: the instance
                     // answers once the desktop's messages reach it, and does nothing
  };
  Kind kind = Kind::kNothing;
  std::vector<std::string> links;
};

// The instance's answer to handed-over work, as the launch receives it.
enum class HandOverAnswer {
  kTaken,         // the instance took the work
  kRefused,       // the instance is quitting and takes no work but another quit
  kUnreachable,   // nobody answered (the instance gave up the channel, or ended, meanwhile)
  kFailed,        // the instance answered with something else; `detail` says what
  kTooManyLinks,  // the instance's link queue has no room for these links; none of them was taken
};

struct HandOverReply {
  HandOverAnswer answer = HandOverAnswer::kUnreachable;
  std::string detail;
};

// A process that a launch waits for, held open so that its number is not given to another process while this
// object lives. The destructor does not stop the process.
class InstanceProcess {
 public:
  virtual ~InstanceProcess() = default;
  // The process's number, to tell two processes apart while both are held open.
  virtual long id() const = 0;
  // Waits until the process has ended, at most until `deadline`; true once it has ended. Returns at once
  // when it has ended already or the deadline has passed.
  virtual bool waitForEnd(LaunchTime deadline) = 0;
};

// The instance lock as a launch uses it.
class LaunchLock {
 public:
  virtual ~LaunchLock() = default;
  // Takes the lock if no process holds it. True when this process holds it now.
  virtual bool tryAcquire() = 0;
  // Waits until this process holds the lock (its holder gave it back), at most until `deadline`. True
  // when it holds it now.
  virtual bool waitToAcquire(LaunchTime deadline) = 0;
  // Gives the lock back.
  virtual void release() = 0;
  // The process that holds the lock now, opened for waiting; null when the lock is free, held by this
  // process, or the platform cannot tell. A holder gives the lock back as it closes its files, a moment
  // before its process has ended.
  virtual std::unique_ptr<InstanceProcess> holder() = 0;
};

// One connection to the instance that serves the channel.
class HandOverPeer {
 public:
  virtual ~HandOverPeer() = default;
  // The process that serves this connection, opened for waiting; null when the platform cannot tell.
  virtual std::unique_ptr<InstanceProcess> process() = 0;
  // Hands `work` over and waits for the answer, at most until `deadline`. A launch that stops waiting gives
  // the connection up at once, and an instance looks, just before it serves a request, whether its sender
  // still waits: work is never taken after its launch has reported that it failed (a stopped instance that
  // resumes, a main thread that was busy). What remains is the time that serving itself takes.
  virtual HandOverReply send(const HandOverWork& work, LaunchTime deadline) = 0;
};

// The hand-over channel as a launch uses it.
class HandOverChannel {
 public:
  virtual ~HandOverChannel() = default;
  // The instance that serves the channel now; null when none does (none runs, it is starting, or it gave
  // the channel up as its quit began).
  virtual std::unique_ptr<HandOverPeer> connect() = 0;
};

// What the launch protocol works with. `errors` gets the launch's messages ("pellix: …").
struct LaunchPorts {
  LaunchLock& lock;
  HandOverChannel& channel;
  ErrorLog& errors;
  std::function<LaunchTime()> now;
};

enum class LaunchOutcome {
  kInstance,    // this process holds the lock: it runs as the instance, with its own work still to do
  kHandedOver,  // the instance took the work (exit 0)
  kFailed,      // the work could not be handed over in time; a message went to `errors` (exit 1)
};

// A launch that is not --quit. Takes the lock, or hands `work` to the instance that holds it. While that
// instance starts (not serving yet) or quits (refusing, or no longer serving), waits, at most kInstanceWait,
// for whichever comes first: an instance that takes the work, or the lock. A lock that this launch waited
// for is used only once the process that held it has ended too: the new instance's server starts after the
// old instance, and with it its server, has ended.
LaunchOutcome becomeInstanceOrHandOver(const LaunchPorts& ports, const HandOverWork& work);

// `pellix --quit`: asks the instance that runs when it is called to quit, and returns 0 once that process has
// ended ("not running" on `errors` when none runs); 1 with a message when it refused the request with an
// error or has not ended within kInstanceWait. It asks no other process: an instance that takes the lock
// after the one it asked has ended is left running.
int quitRunningInstance(const LaunchPorts& ports);

// The running instance's side: decides by one rule whether `application` takes `work` and, if so, hands it
// over (links to openUrls, the open item, a quit, a reopen; nothing for "await"). While the instance quits
// (a reply to a termination is pending, or the run has ended) it refuses all work but another quit, which is
// under way already. Texts that `Url::parse` refuses are left out. Links that do not fit beside those
// already queued are refused whole (kTooManyLinks), never taken in part: this is the one place that turns
// the queue's answer into the reply, and the reply says why in `detail`.
HandOverReply serveHandOver(Application& application, const HandOverWork& work);

// The launch that sent a request, as the instance sees it while it serves that request.
class HandOverSender {
 public:
  virtual ~HandOverSender() = default;
  // Whether it still waits for the answer. A launch keeps its connection open until it has read the answer
  // and closes it as soon as it stops waiting.
  virtual bool waits() const = 0;
};

// A sender that waits as long as its request is served: a caller on the same thread, a bus method call.
class WaitingSender final : public HandOverSender {
 public:
  bool waits() const override { return true; }
};

// The one callback of the running instance that answers a request, and the admission rules around it. Each
// rule is a small wrapper of that callback, the same on every host, whatever channel brought the request
// (the socket, the pipe, the session bus).
using HandOverServe = std::function<HandOverReply(const HandOverWork&, const HandOverSender&)>;

// While `application` shows its startup alert, the instance cannot start its server and ends once the user
// has read why: every request gets kFailed with that reason at once, and `serve` is not called. It reads
// only Application::showingAlert, so a host may apply it on the thread that receives requests, before the
// main thread (held by the alert) would take them.
HandOverServe refuseDuringAlert(const Application& application, HandOverServe serve);
// The reason a launch is given while the alert is up.
inline constexpr std::string_view kAlertShownReason = "it could not start its server; its message says why";

// Until `reachable()` holds, a launch by the desktop ("await") gets no answer (kUnreachable) and asks again:
// the message that the desktop holds for the instance does not reach it yet. Other work passes to `serve`.
HandOverServe awaitUntilReachable(std::function<bool()> reachable, HandOverServe serve);

// A request whose sender no longer waits is not served (kUnreachable, which nobody reads): its launch has
// told its user that it failed, or is about to, and must not be proved wrong later by a stopped instance
// that resumes or a main thread that was busy. Applied just before the work is done, on the main thread;
// what remains is the time that serving itself takes.
HandOverServe dropWhenSenderGone(HandOverServe serve);

// What a launch is told when `count` links do not fit in the instance's queue, without "pellix: ".
std::string tooManyLinks(std::size_t count);

}  // namespace pellix::host
