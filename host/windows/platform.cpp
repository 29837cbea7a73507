#include "host/windows/platform.h"

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "host/json/json_encoder.h"
#include "host/localized.h"
#include "host/shared/launch_sequence.h"
#include "host/windows/application.h"
#include "host/windows/command_line.h"
#include "host/windows/console.h"
#include "host/windows/hand_over_channel.h"
#include "host/windows/hand_over_pipe.h"
#include "host/windows/http_client.h"
#include "host/windows/instance_lock.h"
#include "host/windows/main_queue.h"
#include "host/windows/process_system.h"
#include "host/windows/system.h"

namespace pellix::host::windows_host {

// Everything the core reaches of the platform, in the order it must be made and (reversed) ended, and the
// launch sequence's hooks (host/shared/launch_sequence.h): the mutex and the pipe.
struct WindowsPlatform::Services final : host::LaunchHooks {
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
  WindowsErrorLog errorLog{log.get()};
  NlohmannJsonEncoder json;
  WindowsApplication windowsApplication{mainQueue};
  WindowsProcessSystem processes{mainQueue, log.get()};
  WinHttpClient http{mainQueue};
  Host host{windowsApplication, mainQueue, bundle, files, processes, http, json, console, errorLog};

  // The launch's lock and channel, once opened; the instance's end of the pipe.
  std::optional<InstanceNames> names;
  std::optional<InstanceLock> lock;
  std::optional<PipeChannel> channel;
  std::unique_ptr<HandOverPipeServer> server;

  ErrorLog& errors() override { return errorLog; }
  void writeStandard(Stream stream, const std::string& text) override {
    writeStandardLine(stream == Stream::kOutput ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE, text);
  }
  std::optional<host::LaunchPorts> openLaunchPorts(const host::HandOverWork& /*work*/) override {
    names = InstanceNames::forCurrentUser();
    lock.emplace(InstanceLock::open(*names));
    channel.emplace(*names);
    return host::LaunchPorts{*lock, *channel, errorLog, [] { return std::chrono::steady_clock::now(); }};
  }
  bool listen(host::HandOverServe serve) override {
    server = std::make_unique<HandOverPipeServer>(*names, std::move(serve));
    if (server->started()) return true;
    // Without its pipe, later launches could not reach this instance, and whatever holds the name would get
    // their links: this launch does not run.
    errorLog.writeLine(std::string("pellix: ") +
                       localized("cannot listen for other launches: another program holds the name of Pellix's pipe"));
    return false;
  }
  host::HandOverServe onMainThread(host::HandOverServe serve) override {
    return windows_host::onMainThread(mainQueue, std::move(serve));
  }
  Application& application() override { return windowsApplication; }
  void runEventLoop() override { windowsApplication.run(); }
};

WindowsPlatform::WindowsPlatform(std::vector<std::string> arguments)
    : arguments_(std::move(arguments)), services_(std::make_unique<Services>()) {}

WindowsPlatform::~WindowsPlatform() = default;

Host& WindowsPlatform::host() { return services_->host; }

Application& WindowsPlatform::application() { return services_->windowsApplication; }

std::optional<int> WindowsPlatform::decide() {
  command_ = parseCommandLine(arguments_);
  return host::decideLaunch(*services_, command_);
}

int WindowsPlatform::run() { return host::runInstance(*services_, command_); }

}  // namespace pellix::host::windows_host
