#include "host/shared/launch_sequence.h"

#include <utility>

namespace pellix::host {

HandOverWork handOverWorkOf(const CommandLine& command) {
  // Started by the desktop for a message that it holds for the instance, whichever that is.
  if (command.service) return {HandOverWork::Kind::kAwaitInstance, {}};
  if (command.request == CommandLine::Request::kOpenAction) return {HandOverWork::Kind::kOpen, {}};
  if (!command.links.empty()) return {HandOverWork::Kind::kLinks, command.links};
  return {HandOverWork::Kind::kNothing, {}};
}

std::optional<int> decideLaunch(LaunchHooks& hooks, const CommandLine& command) {
  switch (command.request) {
    case CommandLine::Request::kHelp:
    case CommandLine::Request::kVersion:
      hooks.writeStandard(LaunchHooks::Stream::kOutput, command.text);
      return 0;
    case CommandLine::Request::kRefused:
      hooks.writeStandard(LaunchHooks::Stream::kError, command.text);
      return 2;
    case CommandLine::Request::kQuitAction: {
      const std::optional<LaunchPorts> ports = hooks.openLaunchPorts({HandOverWork::Kind::kQuit, {}});
      // Without a lock there is no channel either: no instance can be reached.
      if (!ports) return 1;
      return quitRunningInstance(*ports);
    }
    case CommandLine::Request::kStart:
    case CommandLine::Request::kOpenAction:
      break;
  }
  // More links than may ever wait are refused before anything starts, here or in the running instance.
  if (command.links.size() > kMaxQueuedLinks) {
    hooks.errors().writeLine("pellix: " + tooManyLinks(command.links.size()));
    return 1;
  }
  const HandOverWork work = handOverWorkOf(command);
  const std::optional<LaunchPorts> ports = hooks.openLaunchPorts(work);
  if (!ports) return std::nullopt;
  switch (becomeInstanceOrHandOver(*ports, work)) {
    case LaunchOutcome::kInstance:
      return std::nullopt;
    case LaunchOutcome::kHandedOver:
      return 0;
    case LaunchOutcome::kFailed:
      return 1;
  }
  return 1;
}

int runInstance(LaunchHooks& hooks, const CommandLine& command) {
  Application& application = hooks.application();
  // The rules, innermost first: the shared one that takes work; nothing is done for a launch that gave up;
  // a desktop's launch waits until the desktop reaches this instance; none is taken while the alert says
  // that this instance cannot start. The alert's rule goes around the step to the main thread, which the
  // alert holds.
  HandOverServe serve = [&application](const HandOverWork& work, const HandOverSender& /*sender*/) {
    return serveHandOver(application, work);
  };
  serve = dropWhenSenderGone(std::move(serve));
  serve = awaitUntilReachable([&hooks] { return hooks.desktopReachesInstance(); }, std::move(serve));
  serve = refuseDuringAlert(application, hooks.onMainThread(std::move(serve)));
  // Other launches can connect from here on; they wait until the event loop (or the alert's) serves them.
  if (!hooks.listen(std::move(serve))) return 1;
  // The menu, then the server's launch: what the user waits for comes before everything that can follow it.
  application.finishLaunching();
  // The launch's own links take the same way as those of later launches.
  const std::vector<Url> links = parseUrls(command.links);
  if (!links.empty() && !application.ended() && !application.openUrls(links)) {
    hooks.errors().writeLine("pellix: " + tooManyLinks(links.size()));
  }
  hooks.runEventLoop();
  return 0;
}

}  // namespace pellix::host
