#pragma once

#include <optional>
#include <string>
#include <vector>

#include "host/command_line.h"
#include "host/url.h"

namespace pellix::host::linux_host {

using host::CommandLine;
using host::decideCommandLine;
using host::ParsedOptions;
using host::refusedCommandLine;

// Reads the arguments after the program name. Every argument is checked before anything is done, so a
// refused call has no effect at all.
CommandLine parseCommandLine(const std::vector<std::string>& arguments);

// The URL for a text that is an absolute URI under RFC 3986: GLib's parser checks the structure and the
// percent-encoding, and every character must be one the RFC allows (no spaces, no non-ASCII). The
// text is kept unchanged and the scheme as written. No value for any other text.
std::optional<Url> urlFromText(const std::string& text);

}  // namespace pellix::host::linux_host
