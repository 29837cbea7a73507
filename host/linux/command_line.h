#pragma once

#include <optional>
#include <string>
#include <vector>

#include "host/url.h"

namespace pellix::host::linux_host {

// What one launch of the program was asked to do.
struct CommandLine {
  enum class Request {
    kStart,       // run the shell, or hand `links` (or a reopen) to the instance that runs already
    kHelp,        // print `text` on standard output and exit 0
    kVersion,     // print `text` on standard output and exit 0
    kOpenAction,  // run the running instance's "open" action; start the shell when none runs
    kQuitAction,  // run the running instance's "quit" action; never start the shell
    kRefused,     // print `text` on standard error and exit 2; nothing reaches a running instance
  };
  Request request = Request::kStart;
  std::vector<std::string> links;  // absolute URIs, in the order given
  bool service = false;            // started by D-Bus activation (--gapplication-service)
  std::string text;
};

// Reads the arguments after the program name. Every argument is checked before anything is done, so a
// refused call has no effect at all.
CommandLine parseCommandLine(const std::vector<std::string>& arguments);

// The URL for a text that is an absolute URI under RFC 3986: GLib's parser checks the structure and the
// percent-encoding, and every character must be one the RFC allows (no spaces, no non-ASCII). The
// text is kept unchanged and the scheme as written. No value for any other text.
std::optional<Url> urlFromText(const std::string& text);

}  // namespace pellix::host::linux_host
