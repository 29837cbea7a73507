// Starting the desktop server from the bundle, and what its exit means.
#include <filesystem>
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

}  // namespace

void PellixApp::launchServer() {
  const std::optional<std::string> executable = host_.bundle.executablePath();
  if (!executable) {
    host_.errors.writeLine(std::string(kCannotStart) + "the location of the running program is unknown");
    startupError();
    return;
  }
  const std::optional<std::string> resources = host_.bundle.resourcePath();
  if (!resources) {
    host_.errors.writeLine(std::string(kCannotStart) + "the location of the bundle's resources is unknown");
    startupError();
    return;
  }
  const std::string runtime = host_.files.executableFile(utf8(pathFromUtf8(*executable).parent_path() / "node"));
  const std::filesystem::path appPath = pathFromUtf8(*resources) / "app";
  const std::string appDirectory = utf8(appPath);
  const std::string script = utf8(appPath / "dist" / "src" / "bin" / "desktop.js");

  // The runtime is tested first, and the child is not touched before both tests pass.
  if (!host_.files.isExecutableFile(runtime)) {
    host_.errors.writeLine(std::string(kCannotStart) + "the runtime " + runtime + " is not an executable file");
    startupError();
    return;
  }
  if (!host_.files.fileExists(script)) {
    host_.errors.writeLine(std::string(kCannotStart) + "the server script " + script + " does not exist");
    startupError();
    return;
  }

  host::Environment environment = host_.processes.environment();
  environment["PELLIX_DESKTOP_PORT"] = "0";
  environment["PELLIX_APP_EXE"] = *executable;

  host::ChildConfiguration configuration;
  configuration.executable = runtime;
  configuration.arguments = {script};
  configuration.workingDirectory = appDirectory;
  configuration.environment = std::move(environment);
  configuration.ownVariables = {"PELLIX_DESKTOP_PORT", "PELLIX_APP_EXE"};
  configuration.standardInput = input.get();
  configuration.standardOutput = output.get();
  daemon->configure(std::move(configuration));

  // Both callbacks may come on other threads: they only post a task, which holds a weak reference.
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
  daemon->setTerminationHandler([weak = weak_from_this(), &queue] {
    queue.async([weak] {
      auto self = weak.lock();
      if (!self) return;
      if (self->quitting) {
        self->serverEndedDuringQuit();
        return;
      }
      const std::string how = describeExit(self->daemon->exitStatus());
      self->host_.errors.writeLine(self->endpoint ? "pellix: the server ended unexpectedly: " + how
                                                  : "pellix: the server ended before it was ready: " + how);
      self->startupError();
    });
  });

  if (!daemon->launch()) {
    host_.errors.writeLine(std::string(kCannotStart) + daemon->launchError());
    startupError();
  }
}

}  // namespace pellix
