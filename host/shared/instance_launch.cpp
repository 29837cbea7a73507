#include "host/shared/instance_launch.h"

#include <algorithm>
#include <string>
#include <utility>

#include "host/localized.h"

namespace pellix::host {

namespace {

const std::string kWaitSeconds = std::to_string(kInstanceWait.count());

bool endedNow(InstanceProcess& process, const LaunchPorts& ports) { return process.waitForEnd(ports.now()); }

// While the instance quits it takes no work but another quit, which is under way already.
bool refusesHandOver(const Application& application, HandOverWork::Kind kind) {
  return application.quitting() && kind != HandOverWork::Kind::kQuit;
}

}  // namespace

LaunchOutcome becomeInstanceOrHandOver(const LaunchPorts& ports, const HandOverWork& work) {
  if (ports.lock.tryAcquire()) return LaunchOutcome::kInstance;
  const LaunchTime deadline = ports.now() + kInstanceWait;
  // The instance this launch found, or the last one that refused its work, while it lives.
  std::unique_ptr<InstanceProcess> previous = ports.lock.holder();
  while (true) {
    if (const std::unique_ptr<HandOverPeer> peer = ports.channel.connect()) {
      if (work.kind == HandOverWork::Kind::kAwaitInstance) return LaunchOutcome::kHandedOver;
      std::unique_ptr<InstanceProcess> server = peer->process();
      const HandOverReply reply = peer->send(work, deadline);
      switch (reply.answer) {
        case HandOverAnswer::kTaken:
          return LaunchOutcome::kHandedOver;
        case HandOverAnswer::kFailed:
          ports.errors.writeLine("pellix: " +
                                 fillIn(localized("the running Pellix did not take the request: %s"), {reply.detail}));
          return LaunchOutcome::kFailed;
        case HandOverAnswer::kTooManyLinks:
          ports.errors.writeLine("pellix: " + tooManyLinks(work.links.size()));
          return LaunchOutcome::kFailed;
        case HandOverAnswer::kRefused:
          // Quitting: only its end lets this launch go on.
          if (server) previous = std::move(server);
          break;
        case HandOverAnswer::kUnreachable:
          break;
      }
    }
    if (!previous || endedNow(*previous, ports)) previous = ports.lock.holder();
    const LaunchTime step = std::min(deadline, ports.now() + kChannelPoll);
    if (previous) {
      // The lock's holder gives it back as it closes its files, a moment before its process has ended: the
      // lock is taken only after that process has ended, so the new server starts after the old instance
      // (and its server) has gone, and a --quit meanwhile still finds that instance, not this launch.
      previous->waitForEnd(step);
    } else if (ports.lock.waitToAcquire(step)) {
      return LaunchOutcome::kInstance;
    }
    if (ports.now() >= deadline) {
      ports.errors.writeLine(
          "pellix: " +
          fillIn(localized("the running Pellix neither took the request nor ended within %s s"), {kWaitSeconds}));
      return LaunchOutcome::kFailed;
    }
  }
}

int quitRunningInstance(const LaunchPorts& ports) {
  const LaunchTime deadline = ports.now() + kInstanceWait;
  // The instance that runs now, which is the only one this asks. While it lives, its number is its own.
  std::unique_ptr<InstanceProcess> target = ports.lock.holder();
  // `pattern` is already in the user's language.
  const auto timedOut = [&](const char* pattern) {
    ports.errors.writeLine("pellix: " + fillIn(pattern, {kWaitSeconds}));
    return 1;
  };
  while (true) {
    if (target && endedNow(*target, ports)) return 0;
    if (const std::unique_ptr<HandOverPeer> peer = ports.channel.connect()) {
      std::unique_ptr<InstanceProcess> server = peer->process();
      // A server that is not the lock's holder (a process that serves without the lock) is not asked.
      if (!target || !server || server->id() == target->id()) {
        const HandOverReply reply = peer->send(HandOverWork{HandOverWork::Kind::kQuit, {}}, deadline);
        if (reply.answer == HandOverAnswer::kFailed) {
          ports.errors.writeLine(
              "pellix: " +
              fillIn(localized("the running Pellix did not take the request to quit: %s"), {reply.detail}));
          return 1;
        }
        if (reply.answer != HandOverAnswer::kUnreachable) {
          if (!target) target = std::move(server);
          if (target)
            return target->waitForEnd(deadline)
                       ? 0
                       : timedOut(localized("the running Pellix did not end within %s s of the request to quit"));
          // A server the platform cannot name: its lock is free once it has ended.
          if (!ports.lock.waitToAcquire(deadline))
            return timedOut(localized("the running Pellix did not end within %s s of the request to quit"));
          ports.lock.release();
          return 0;
        }
      }
    } else if (!target) {
      if (ports.lock.tryAcquire()) {
        ports.lock.release();
        ports.errors.writeLine(std::string("pellix: ") + localized("Pellix is not running"));
        return 0;
      }
      target = ports.lock.holder();
    }
    if (ports.now() >= deadline)
      return timedOut(localized("the running Pellix did not end, nor take the request to quit, within %s s"));
    // The instance's end, or, a moment later, a channel that it serves now (it was starting).
    const LaunchTime step = std::min(deadline, ports.now() + kChannelPoll);
    if (target) {
      if (target->waitForEnd(step)) return 0;
    } else if (ports.lock.waitToAcquire(step)) {
      // A holder the platform cannot name has ended.
      ports.lock.release();
      return 0;
    }
  }
}

std::string tooManyLinks(std::size_t count) {
  return fillIn(localizedPlural("Pellix cannot take %s link now: at most %s may wait",
                                "Pellix cannot take %s links now: at most %s may wait", count),
                {std::to_string(count), std::to_string(kMaxQueuedLinks)});
}

HandOverReply serveHandOver(Application& application, const HandOverWork& work) {
  if (refusesHandOver(application, work.kind)) return {HandOverAnswer::kRefused, "Pellix is quitting"};
  switch (work.kind) {
    case HandOverWork::Kind::kLinks: {
      // Links from another launch of this program were checked there; other senders may send anything.
      const std::vector<Url> urls = parseUrls(work.links);
      if (!urls.empty() && !application.openUrls(urls)) {
        return {HandOverAnswer::kTooManyLinks, tooManyLinks(work.links.size())};
      }
      break;
    }
    case HandOverWork::Kind::kOpen:
      application.performMenuAction(MenuAction::kOpenPellix);
      break;
    case HandOverWork::Kind::kQuit:
      application.terminate();
      break;
    case HandOverWork::Kind::kNothing:
      application.reopen(false);
      break;
    case HandOverWork::Kind::kAwaitInstance:
      // The desktop delivers this launch's message itself; the answer says only that it will arrive.
      break;
  }
  return {HandOverAnswer::kTaken, {}};
}

HandOverServe refuseDuringAlert(const Application& application, HandOverServe serve) {
  return [&application, serve = std::move(serve)](const HandOverWork& work,
                                                  const HandOverSender& sender) -> HandOverReply {
    if (application.showingAlert()) return {HandOverAnswer::kFailed, std::string(kAlertShownReason)};
    return serve(work, sender);
  };
}

HandOverServe awaitUntilReachable(std::function<bool()> reachable, HandOverServe serve) {
  return [reachable = std::move(reachable), serve = std::move(serve)](const HandOverWork& work,
                                                                      const HandOverSender& sender) -> HandOverReply {
    if (work.kind == HandOverWork::Kind::kAwaitInstance && !reachable()) return {HandOverAnswer::kUnreachable, {}};
    return serve(work, sender);
  };
}

HandOverServe dropWhenSenderGone(HandOverServe serve) {
  return [serve = std::move(serve)](const HandOverWork& work, const HandOverSender& sender) -> HandOverReply {
    if (!sender.waits()) return {HandOverAnswer::kUnreachable, {}};
    return serve(work, sender);
  };
}

}  // namespace pellix::host
