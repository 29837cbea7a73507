/*
 * Turns parsed options into one decision: a request to carry out, or a text to print. The checks
 * run in a fixed order and the first that applies returns, so later steps can rely on what earlier
 * ones ruled out. Refusals share one builder, which adds the program name and the hint to --help.
 * The list of link prefixes is built from the scheme table, and both the help text and the refusal
 * of a foreign link use it.
 */
#include "host/shared/command_line.h"

#include <optional>
#include <utility>

#include "host/link_schemes.h"
#include "host/localized.h"
#include "host/url.h"

#ifndef PELLIX_VERSION
#error "PELLIX_VERSION comes from the version in CMake's project() (the top CMakeLists.txt)"
#endif

namespace pellix::host {

namespace {

// The link prefixes as a text names them, "pellix:// or quorvane://" in English, joined in the user's
// language.
std::string linkPrefixesText() {
  std::string text;
  std::size_t joined = 0;
  for (const std::string_view scheme : kLinkSchemes) {
    const std::string prefix = std::string(scheme) + "://";
    ++joined;
    if (joined == 1) {
      text = prefix;
    } else if (joined < kLinkSchemes.size()) {
      text = fillIn(localized("%s, %s"), {text, prefix});
    } else {
      // TRANSLATORS: the last two of a list of link prefixes, as in "pellix:// or quorvane://".
      text = fillIn(localized("%s or %s"), {text, prefix});
    }
  }
  return text;
}

}  // namespace

// The pattern holds a single "%s", and fillIn fills markers by position, so a translation has to
// keep exactly that one.
std::string helpText() {
  // The list of link schemes is the one generated from the build's list, so no catalogue has to follow it.
  return fillIn(localized("Usage:\n"
                          "  pellix [OPTION…] [LINK…]\n"
                          "\n"
                          "Runs the Pellix desktop shell, which starts the Pellix server and opens its page in\n"
                          "the default browser. LINKs are %s URLs: they go to the Pellix\n"
                          "that runs already, or to a new one once its server is ready. Without arguments while\n"
                          "Pellix runs, its page opens again.\n"
                          "\n"
                          "Options:\n"
                          "  -h, --help       Show this help and exit\n"
                          "  --version        Show the version and exit\n"
                          "  --open           Open the Pellix page again from the running Pellix (starts Pellix "
                          "when none runs)\n"
                          "  --quit           Quit the running Pellix\n"
                          "\n"
                          "Exit status: 0 on success; 1 when Pellix could not start or the running Pellix\n"
                          "could not be reached; 2 for a refused argument."),
                {linkPrefixesText()});
}

CommandLine refusedCommandLine(const std::string& message) {
  CommandLine result;
  result.request = CommandLine::Request::kRefused;
  result.text = "pellix: " + message + "\n" + localized("Try 'pellix --help' for more information.");
  return result;
}

// Help and version return before any check, so they win even beside options or links that would be
// refused.
CommandLine decideCommandLine(ParsedOptions options) {
  CommandLine result;
  if (options.help) {
    result.request = CommandLine::Request::kHelp;
    result.text = helpText();
    return result;
  }
  if (options.version) {
    result.request = CommandLine::Request::kVersion;
    // The literals are joined at compile time, so PELLIX_VERSION must expand to a string literal.
    result.text = "pellix " PELLIX_VERSION;
    return result;
  }
  const bool open = options.open;
  const bool quit = options.quit;
  if (open && quit) return refusedCommandLine(localized("--open and --quit cannot be combined"));
  if (options.service && (open || quit || !options.links.empty())) {
    return refusedCommandLine(localized("--gapplication-service takes no other arguments"));
  }
  if ((open || quit) && !options.links.empty()) {
    // Exactly one of the two is set here, since the pair was refused above; testing `open` is
    // enough to name the option.
    return refusedCommandLine(fillIn(localized("%s takes no links"), {open ? "--open" : "--quit"}));
  }
  // One bad link refuses the whole launch, and the message names the first in order; the good
  // links before it are not handed on.
  for (const std::string& link : options.links) {
    const std::optional<Url> url = Url::parse(link);
    if (!url) return refusedCommandLine(fillIn(localized("'%s' is not a link (a URL such as pellix://…)"), {link}));
    if (!isLinkScheme(url->scheme())) {
      return refusedCommandLine(
          fillIn(localized("'%s' is not a Pellix link (only %s URLs are)"), {link, linkPrefixesText()}));
    }
  }
  result.request = open   ? CommandLine::Request::kOpenAction
                   : quit ? CommandLine::Request::kQuitAction
                          : CommandLine::Request::kStart;
  // `options` is this function's own copy, so the links can be moved out. They can be non-empty
  // only with kStart, because --open and --quit with links were refused above.
  result.links = std::move(options.links);
  result.service = options.service;
  return result;
}

}  // namespace pellix::host
