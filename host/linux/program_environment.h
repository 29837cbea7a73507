#pragma once

#include <optional>
#include <string>

#include "host/process.h"

namespace pellix::host::linux_host {

// What the running program finds around it.

// The running executable, every link resolved (/proc/self/exe): the bundle and the modules are found
// beside it. No value when the kernel does not tell.
std::optional<std::string> resolvedExecutablePath();

// The folder part of `path` ("." for a bare name).
std::string folderOf(const std::string& path);

// True when DISPLAY or WAYLAND_DISPLAY names a display (set and not empty). Whether it opens is another
// question, which only GTK answers.
bool displayIsNamed();

// The process environment as it is now.
Environment captureEnvironment();

}  // namespace pellix::host::linux_host
