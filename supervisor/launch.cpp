// Starting the desktop server from the bundle, and what its exit means.
#include <filesystem>
#include <string>
#include <utility>

#include "shell/PellixMac.h"

namespace pellix {

void PellixApp::launchServer() {
  const std::optional<std::string> executable = host_.bundle.executablePath();
  if (!executable) {
    startupError();
    return;
  }
  const std::optional<std::string> resources = host_.bundle.resourcePath();
  if (!resources) {
    startupError();
    return;
  }
  const std::filesystem::path runtime = std::filesystem::path(*executable).parent_path() / "node";
  const std::filesystem::path appDirectory = std::filesystem::path(*resources) / "app";
  const std::filesystem::path script = appDirectory / "dist" / "src" / "bin" / "desktop.js";

  // The runtime is tested first, and the child is not touched before both tests pass.
  if (!host_.files.isExecutableFile(runtime.string())) {
    startupError();
    return;
  }
  if (!host_.files.fileExists(script.string())) {
    startupError();
    return;
  }

  host::Environment environment = host_.processes.environment();
  environment["PELLIX_DESKTOP_PORT"] = "0";
  environment["PELLIX_APP_EXE"] = *executable;

  host::ChildConfiguration configuration;
  configuration.executable = runtime.string();
  configuration.arguments = {script.string()};
  configuration.workingDirectory = appDirectory.string();
  configuration.environment = std::move(environment);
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
      if (!self || self->quitting) return;
      self->startupError();
    });
  });

  if (!daemon->launch()) startupError();
}

}  // namespace pellix
