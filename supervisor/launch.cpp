// Starting the desktop server from the bundle, and what its exit means.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "shell/pellix_app.h"

namespace pellix {

namespace {

constexpr std::string_view kCannotStart = "pellix: cannot start the server: ";

// Paths are UTF-8 text for the core and every host. std::filesystem would read and write a narrow string in
// the system's code page on Windows, so it is given and asked for UTF-8 explicitly, and in the generic form
// ('/' between components) that every host takes.
std::filesystem::path pathFromUtf8(const std::string& text) { return std::u8string(text.begin(), text.end()); }

std::string utf8(const std::filesystem::path& path) {
  const std::u8string text = path.generic_u8string();
  return std::string(text.begin(), text.end());
}

std::string describeExit(const std::optional<host::ChildExit>& exit) {
  if (!exit) return "it ended";
  if (exit->signal != 0) return "it was ended by signal " + std::to_string(exit->signal);
  return "it exited with status " + std::to_string(exit->status);
}

// The files the server runs from: the runtime beside the shell's executable, and the server's script in the
// bundle's resources.
struct ServerFiles {
  std::string executable;    // the shell's own, which the server is told
  std::string runtime;       // the Node.js program
  std::string appDirectory;  // the server's working directory
  std::string script;        // what the runtime runs
};

// The server's files, checked: the runtime first, and the child is not touched before both checks pass.
// None, with the reason in `problem`, when one is missing.
std::optional<ServerFiles> locateServer(const host::Host& host, std::string& problem) {
  const std::optional<std::string> executable = host.bundle.executablePath();
  if (!executable) {
    problem = "the location of the running program is unknown";
    return std::nullopt;
  }
  const std::optional<std::string> resources = host.bundle.resourcePath();
  if (!resources) {
    problem = "the location of the bundle's resources is unknown";
    return std::nullopt;
  }
  const std::filesystem::path appPath = pathFromUtf8(*resources) / "app";
  ServerFiles files{*executable, host.files.executableFile(utf8(pathFromUtf8(*executable).parent_path() / "node")),
                    utf8(appPath), utf8(appPath / "dist" / "src" / "bin" / "desktop.js")};
  if (!host.files.isExecutableFile(files.runtime)) {
    problem = "the runtime " + files.runtime + " is not an executable file";
    return std::nullopt;
  }
  if (!host.files.fileExists(files.script)) {
    problem = "the server script " + files.script + " does not exist";
    return std::nullopt;
  }
  return files;
}

// How the server is started: the runtime on its script in the app's folder, with the shell's environment and
// the variables that tell it to take any free port and where the shell is.
host::ChildConfiguration serverConfiguration(const ServerFiles& files, host::Environment environment) {
  environment["PELLIX_DESKTOP_PORT"] = "0";
  environment["PELLIX_APP_EXE"] = files.executable;
  host::ChildConfiguration configuration;
  configuration.executable = files.runtime;
  configuration.arguments = {files.script};
  configuration.workingDirectory = files.appDirectory;
  configuration.environment = std::move(environment);
  configuration.ownVariables = {"PELLIX_DESKTOP_PORT", "PELLIX_APP_EXE"};
  return configuration;
}

}  // namespace

void PellixApp::launchServer() {
  std::string problem;
  const std::optional<ServerFiles> files = locateServer(host_, problem);
  if (!files) {
    cannotStartServer(problem);
    return;
  }
  host::ChildConfiguration configuration = serverConfiguration(*files, host_.processes.environment());
  configuration.standardInput = input.get();
  configuration.standardOutput = output.get();
  daemon->configure(std::move(configuration));
  watchServerOutput();
  watchServerExit();
  if (!daemon->launch()) cannotStartServer(daemon->launchError());
}

void PellixApp::cannotStartServer(const std::string& reason) {
  host_.errors.writeLine(std::string(kCannotStart) + reason);
  startupError();
}

void PellixApp::watchServerOutput() {
  // The callback may come on another thread: it only posts a task, which holds a weak reference.
  host::MainQueue& queue = host_.mainQueue;
  output->fileHandleForReading().setReadabilityHandler(
      [weak = weak_from_this(), &queue, ignored = outputIgnored_](host::FileHandle& handle) {
        host::Bytes data = handle.availableData();
        if (data.empty()) {
          handle.setReadabilityHandler(nullptr);
          return;
        }
        // After readiness the output is only drained: readOutput would drop it anyway.
        if (ignored->load(std::memory_order_relaxed)) return;
        queue.async([weak, data = std::move(data)] {
          if (auto self = weak.lock()) self->readOutput(data);
        });
      });
}

void PellixApp::watchServerExit() {
  // The callback may come on another thread: it only posts a task, which holds a weak reference.
  host::MainQueue& queue = host_.mainQueue;
  daemon->setTerminationHandler([weak = weak_from_this(), &queue] {
    queue.async([weak] {
      if (auto self = weak.lock()) self->serverEnded();
    });
  });
}

void PellixApp::serverEnded() {
  if (quitting) {
    serverEndedDuringQuit();
    return;
  }
  const std::string how = describeExit(daemon->exitStatus());
  host_.errors.writeLine(endpoint ? "pellix: the server ended unexpectedly: " + how
                                  : "pellix: the server ended before it was ready: " + how);
  startupError();
}

}  // namespace pellix
