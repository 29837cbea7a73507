#pragma once

// What one launch of `pellix` is asked to do, and the rules every platform applies to it once its own parser
// has read the options (GLib's on Linux, a plain loop on Windows). The command line is the same everywhere:
// `pellix LINK…`, --open, --quit, --help, --version.

#include <string>
#include <vector>

namespace pellix::host {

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
  bool service = false;            // started by D-Bus activation (--gapplication-service; Linux only)
  std::string text;
};

// The options and arguments a platform's parser found.
struct ParsedOptions {
  bool help = false;
  bool version = false;
  bool open = false;
  bool quit = false;
  bool service = false;
  std::vector<std::string> links;  // the arguments that are not options, in order
};

// What --help prints on every platform, without a final line feed.
std::string helpText();

// A refusal with `message` and the hint to --help.
CommandLine refusedCommandLine(const std::string& message);

// What the options ask for: --help, then --version, win; --open and --quit exclude each other and take no
// links; --gapplication-service takes nothing else; every link must be a URL (`Url::parse`) of a Pellix
// scheme (`isLinkScheme`): a URL of another scheme is refused too, not dropped as the desktop's are.
CommandLine decideCommandLine(ParsedOptions options);

}  // namespace pellix::host
