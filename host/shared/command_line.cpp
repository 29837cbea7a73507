#include "host/shared/command_line.h"

#include <optional>
#include <utility>

#include "host/link_schemes.h"
#include "host/url.h"

#ifndef PELLIX_VERSION
#error "PELLIX_VERSION comes from the version in CMake's project() (the top CMakeLists.txt)"
#endif

namespace pellix::host {

std::string helpText() {
  return "Usage:\n"
         "  pellix [OPTION…] [LINK…]\n"
         "\n"
         "Runs the Pellix desktop shell, which starts the Pellix server and opens its page in\n"
         "the default browser. LINKs are " +
         std::string(kLinkPrefixes) +
         " URLs: they go to the Pellix\n"
         "that runs already, or to a new one once its server is ready. Without arguments while\n"
         "Pellix runs, its page opens again.\n"
         "\n"
         "Options:\n"
         "  -h, --help       Show this help and exit\n"
         "  --version        Show the version and exit\n"
         "  --open           Open the Pellix page again from the running Pellix (starts Pellix when none runs)\n"
         "  --quit           Quit the running Pellix\n"
         "\n"
         "Exit status: 0 on success; 1 when Pellix could not start or the running Pellix\n"
         "could not be reached; 2 for a refused argument.";
}

CommandLine refusedCommandLine(const std::string& message) {
  CommandLine result;
  result.request = CommandLine::Request::kRefused;
  result.text = "pellix: " + message + "\nTry 'pellix --help' for more information.";
  return result;
}

CommandLine decideCommandLine(ParsedOptions options) {
  CommandLine result;
  if (options.help) {
    result.request = CommandLine::Request::kHelp;
    result.text = helpText();
    return result;
  }
  if (options.version) {
    result.request = CommandLine::Request::kVersion;
    result.text = "pellix " PELLIX_VERSION;
    return result;
  }
  const bool open = options.open;
  const bool quit = options.quit;
  if (open && quit) return refusedCommandLine("--open and --quit cannot be combined");
  if (options.service && (open || quit || !options.links.empty())) {
    return refusedCommandLine("--gapplication-service takes no other arguments");
  }
  if ((open || quit) && !options.links.empty()) {
    return refusedCommandLine(std::string(open ? "--open" : "--quit") + " takes no links");
  }
  for (const std::string& link : options.links) {
    const std::optional<Url> url = Url::parse(link);
    if (!url) return refusedCommandLine("'" + link + "' is not a link (a URL such as pellix://…)");
    if (!isLinkScheme(url->scheme())) {
      return refusedCommandLine("'" + link + "' is not a Pellix link (only " + std::string(kLinkPrefixes) +
                                " URLs are)");
    }
  }
  result.request = open   ? CommandLine::Request::kOpenAction
                   : quit ? CommandLine::Request::kQuitAction
                          : CommandLine::Request::kStart;
  result.links = std::move(options.links);
  result.service = options.service;
  return result;
}

}  // namespace pellix::host
