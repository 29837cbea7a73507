#include "host/windows/windows_platform.h"

#include <optional>
#include <utility>

#include "host/json_encoder.h"
#include "host/windows/command_line.h"
#include "host/windows/single_instance.h"
#include "host/windows/windows_application.h"
#include "host/windows/windows_child_process.h"
#include "host/windows/windows_main_queue.h"
#include "host/windows/windows_system.h"
#include "host/windows/winhttp_client.h"

namespace pellix::host::windows_host {

namespace {

// How long a launch waits for the running instance to answer, and, when that instance is quitting, for it
// to end before this launch becomes the instance itself. The quitting instance may take the server's 5 s
// to stop and the 2 s before a kill.
constexpr unsigned long kHandOverWait = 5000;
constexpr unsigned long kQuittingInstanceWait = 15000;

HandOver handOverFor(const CommandLine& command) {
  switch (command.request) {
    case CommandLine::Request::kOpenAction:
      return HandOver{"open", {}};
    case CommandLine::Request::kQuitAction:
      return HandOver{"quit", {}};
    default:
      return command.links.empty() ? HandOver{"reopen", {}} : HandOver{"links", command.links};
  }
}

std::vector<Url> urlsOf(const std::vector<std::string>& links) {
  std::vector<Url> urls;
  for (const std::string& link : links) {
    // Links from another launch of this program were checked there; another sender may send anything.
    if (std::optional<Url> url = urlFromText(link)) urls.push_back(std::move(*url));
  }
  return urls;
}

}  // namespace

// Everything the core reaches of the platform, in the order it must be made and (reversed) ended.
struct WindowsPlatform::Services {
  // Made before the objects that post to it, so that those end first.
  WindowsMainQueue mainQueue;
  ModuleBundle bundle;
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

  const InstanceNames names = InstanceNames::forCurrentUser();
  InstanceLock lock = InstanceLock::acquire(names);
  if (!lock.owned()) {
    switch (handOverToRunningInstance(names, handOverFor(command), kHandOverWait)) {
      case HandOverResult::kTaken:
        return 0;
      case HandOverResult::kShuttingDown:
        // Quitting is what --quit asked for; anything else waits for that instance to end and runs here.
        if (command.request == CommandLine::Request::kQuitAction) return 0;
        if (!lock.waitToOwn(kQuittingInstanceWait)) {
          services_->errors.writeLine("pellix: the running Pellix is quitting and did not end in time");
          return 1;
        }
        break;
      case HandOverResult::kFailedToStart:
        services_->errors.writeLine("pellix: the running Pellix could not start its server; its message says why");
        return 1;
      case HandOverResult::kUnreachable:
        // The instance may have ended meanwhile: then this launch is the instance.
        if (!lock.waitToOwn(0)) {
          services_->errors.writeLine("pellix: the running Pellix could not be reached");
          return 1;
        }
        break;
    }
  }
  // Nothing runs: there is nothing to quit.
  if (command.request == CommandLine::Request::kQuitAction) return 0;

  WindowsApplication& application = services_->application;
  const InstanceServer server(
      names, services_->mainQueue,
      [&application](const HandOver& work) {
        if (application.ended() || application.replyPending()) return false;
        if (work.verb == "links") {
          const std::vector<Url> urls = urlsOf(work.links);
          if (!urls.empty()) application.openUrls(urls);
        } else if (work.verb == "open") {
          application.performMenuAction(MenuAction::kOpenPellix);
        } else if (work.verb == "quit") {
          application.terminate();
        } else {
          application.reopen(false);
        }
        return true;
      },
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
