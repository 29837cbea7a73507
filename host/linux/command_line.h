#pragma once

#include <optional>
#include <string>
#include <vector>

#include "host/shared/command_line.h"
#include "host/url.h"

namespace pellix::host::linux_host {

using host::CommandLine;
using host::decideCommandLine;
using host::ParsedOptions;
using host::refusedCommandLine;

// Reads the arguments after the program name. Every argument is checked before anything is done, so a
// refused call has no effect at all.
CommandLine parseCommandLine(const std::vector<std::string>& arguments);

}  // namespace pellix::host::linux_host
