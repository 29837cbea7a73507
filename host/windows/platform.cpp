#include "host/windows/platform.h"

#include <chrono>
#include <optional>
#include <utility>

#include "host/json/json_encoder.h"
#include "host/shared/instance_launch.h"
#include "host/windows/application.h"
#include "host/windows/command_line.h"
#include "host/windows/console.h"
#include "host/windows/hand_over_channel.h"
#include "host/windows/http_client.h"
#include "host/windows/instance_lock.h"
#include "host/windows/main_queue.h"
#include "host/windows/process_system.h"
#include "host/windows/system.h"

namespace pellix::host::windows_host {

namespace {

host::HandOverWork workFor(const CommandLine& command) {
  if (command.request == CommandLine::Request::kOpenAction) return {host::HandOverWork::Kind::kOpen, {}};
  if (command.links.empty()) return {host::HandOverWork::Kind::kNothing, {}};
  return {host::HandOverWork::Kind::kLinks, command.links};
}

std::vector<Url> urlsOf(const std::vector<std::string>& links) {
  std::vector<Url> urls;
  for (const std::string& link : links) {
    if (std::optional<Url> url = Url::parse(link)) urls.push_back(std::move(*url));
  }
  return urls;
}

}  // namespace

// Everything the core reaches of the platform, in the order it must be made and (reversed) ended.
struct WindowsPlatform::Services {
  // Made before the objects that post to it, so that those end first.
  WindowsMainQueue mainQueue;
  ExecutableBundle bundle;
  WindowsFileSystem files;
  WindowsConsole console;
  // A program started from Explorer or a link has no standard error: the log file takes its place, for the
  // shell's lines and the server's. Started from a console or with its standard error redirected, it keeps
  // that, as on Linux.
  std::unique_ptr<RotatingLogFile> log =
      hasStandardError() ? nullptr : std::make_unique<RotatingLogFile>(RotatingLogFile::defaultFolder());
  WindowsErrorLog errors{log.get()};
  NlohmannJsonEncoder json;
  WindowsApplication application{mainQueue};
  WindowsProcessSystem processes{mainQueue, log.get()};
  WinHttpClient http{mainQueue};
  Host host{application, mainQueue, bundle, files, processes, http, json, console, errors};
};

WindowsPlatform::WindowsPlatform(std::vector<std::string> arguments)
    : arguments_(std::move(arguments)), services_(std::make_unique<Services>()) {}

WindowsPlatform::~WindowsPlatform() = default;

Host& WindowsPlatform::host() { return services_->host; }

Application& WindowsPlatform::application() { return services_->application; }

int WindowsPlatform::run() {
  const CommandLine command = parseCommandLine(arguments_);
  switch (command.request) {
    case CommandLine::Request::kHelp:
    case CommandLine::Request::kVersion:
      writeStandardLine(STD_OUTPUT_HANDLE, command.text);
      return 0;
    case CommandLine::Request::kRefused:
      writeStandardLine(STD_ERROR_HANDLE, command.text);
      return 2;
    case CommandLine::Request::kStart:
    case CommandLine::Request::kOpenAction:
    case CommandLine::Request::kQuitAction:
      break;
  }

  // More links than may ever wait are refused before anything starts, here or in the running instance.
  if (command.links.size() > kMaxQueuedLinks) {
    services_->errors.writeLine("pellix: " + host::tooManyLinks(command.links.size()));
    return 1;
  }
  // The launch protocol shared with every host, over the mutex and the pipe.
  const InstanceNames names = InstanceNames::forCurrentUser();
  InstanceLock lock = InstanceLock::acquire(names);
  MutexLaunchLock launchLock(lock);
  PipeChannel channel(names);
  const host::LaunchPorts ports{launchLock, channel, services_->errors,
                                [] { return std::chrono::steady_clock::now(); }};
  if (command.request == CommandLine::Request::kQuitAction) return host::quitRunningInstance(ports);
  switch (host::becomeInstanceOrHandOver(ports, workFor(command))) {
    case host::LaunchOutcome::kHandedOver:
      return 0;
    case host::LaunchOutcome::kFailed:
      return 1;
    case host::LaunchOutcome::kInstance:
      break;
  }

  WindowsApplication& application = services_->application;
  const InstanceServer server(
      names, services_->mainQueue,
      // The one rule every host applies: while quitting, only another quit is taken.
      [&application](const HandOver& work) { return host::serveHandOver(application, workOf(work)); },
      [&application] { return application.showingAlert(); });
  // Without its pipe, later launches could not reach this instance, and whatever holds the name would get
  // their links: this launch does not run.
  if (!server.started()) {
    services_->errors.writeLine(
        "pellix: cannot listen for other launches: another program holds the name of Pellix's pipe");
    return 1;
  }

  application.finishLaunching();
  // The links of this launch wait in the core until the server is ready, as those of later launches do.
  if (!command.links.empty() && !application.ended()) application.openUrls(urlsOf(command.links));
  application.run();
  return 0;
}

}  // namespace pellix::host::windows_host
