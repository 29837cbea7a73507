// Fuzz target: link intake, from the command line of a launch to the body of the request the shell
// sends to the server.
//
// Input: the first byte is the schedule; the rest are arguments, separated by NUL bytes.
//   schedule bit 0: the links arrive before the server is ready (else after);
//   schedule bits 1-7: for link i, bit 1 + i % 7 answers the request in flight before link i arrives.
//
// Each argument goes the way of a link on Linux:
//   1. the launch's argument parser: a command line of pellix:// or quorvane:// links only is accepted
//      with every link intact, and whatever it accepts is such a link that was given, in order;
//   2. the hand-over to the running instance: the request that a launch encodes for the socket gives back
//      the accepted links unchanged, and the receiver checks them again (other senders may send anything,
//      so every argument is sent); the same input taken as the bytes of a request decodes, if at all, to
//      one that encodes and decodes to itself;
//   3. the shell on the simulated platform, which must send each pellix:// or quorvane:// link exactly
//      once, in order, as the JSON body {"url": <the text>}, and nothing else.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/linux/command_line.h"
#include "host/shared/hand_over_message.h"
#include "host/sim/sim_host.h"
#include "shell/pellix_app.h"

namespace {

using pellix::host::Url;
using pellix::host::linux_host::CommandLine;
using pellix::host::linux_host::parseCommandLine;

constexpr std::size_t kMaxArguments = 64;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "link intake: %s\n", what.c_str());
  std::abort();
}

// The schemes the shell forwards, compared without regard to ASCII case.
bool isLinkText(const std::string& text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string::npos) return false;
  std::string scheme = text.substr(0, colon);
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme == "pellix" || scheme == "quorvane";
}

void checkCommandLine(const std::vector<std::string>& arguments) {
  const CommandLine command = parseCommandLine(arguments);
  bool allLinks = true;
  for (const std::string& argument : arguments) {
    allLinks = allLinks && Url::parse(argument).has_value() && isLinkText(argument);
  }
  if (allLinks) {
    if (command.request != CommandLine::Request::kStart) fail("a command line of links only was not accepted");
    if (command.links != arguments) fail("the accepted links are not the arguments");
  }
  if (command.request == CommandLine::Request::kRefused) return;
  // Every accepted link is a valid link that was given, in the order given.
  std::size_t next = 0;
  for (const std::string& link : command.links) {
    if (!Url::parse(link) || !isLinkText(link)) fail("an accepted link is not a link: " + link);
    while (next < arguments.size() && arguments[next] != link) ++next;
    if (next == arguments.size()) fail("an accepted link was not given in that order: " + link);
    ++next;
  }
}

void checkHandOver(const CommandLine& command, std::string_view bytes) {
  using pellix::host::HandOverWork;
  if (command.request == CommandLine::Request::kStart && !command.links.empty()) {
    const std::string sent =
        pellix::host::encodeHandOver(pellix::host::handOverOf({HandOverWork::Kind::kLinks, command.links}));
    const std::optional<pellix::host::HandOverMessage> received = pellix::host::decodeHandOver(sent);
    if (!received || pellix::host::workOf(*received).links != command.links) fail("the hand-over changed the links");
  }
  if (const std::optional<pellix::host::HandOverMessage> message = pellix::host::decodeHandOver(bytes)) {
    const std::string again = pellix::host::encodeHandOver(*message);
    const std::optional<pellix::host::HandOverMessage> decoded = pellix::host::decodeHandOver(again);
    if (!decoded || decoded->verb != message->verb || decoded->links != message->links ||
        decoded->activationToken != message->activationToken) {
      fail("a decoded request does not encode to itself");
    }
  }
}

// The shell on the simulated platform with the server's port known or not yet.
struct Shell {
  pellix::host::sim::SimHost sim;
  std::shared_ptr<pellix::PellixApp> app = std::make_shared<pellix::PellixApp>(sim.host());
  std::size_t answered = 0;

  Shell() {
    sim.application.setDelegate(app);
    sim.application.finishLaunching();
    sim.scheduler.runUntilIdle();
  }
  void becomeReady() {
    sim.child().writeOutput("Quorvane Desktop running successfully on http://127.0.0.1:4321\n");
    sim.scheduler.runUntilIdle();
  }
  bool answerOne() {
    if (answered == sim.http.sent.size()) return false;
    sim.http.answer(answered++, 204);
    sim.scheduler.runUntilIdle();
    return true;
  }
};

std::string forwardedLink(const pellix::host::HttpRequest& request) {
  if (request.method != "POST" || request.url.absoluteString() != "http://127.0.0.1:4321/api/protocol-handler") {
    fail("a request went elsewhere: " + request.method + " " + request.url.absoluteString());
  }
  if (!request.body) fail("a link request has no body");
  const nlohmann::json body = nlohmann::json::parse(*request.body, nullptr, /*allow_exceptions=*/false);
  if (!body.is_object() || body.size() != 1 || !body.contains("url") || !body["url"].is_string()) {
    fail("the body is not {\"url\": text}: " + *request.body);
  }
  return body["url"].get<std::string>();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t schedule = data[0];
  std::vector<std::string> arguments(1);
  for (std::size_t i = 1; i < size; ++i) {
    if (data[i] != 0) {
      arguments.back().push_back(static_cast<char>(data[i]));
    } else if (arguments.size() < kMaxArguments) {
      arguments.emplace_back();
    } else {
      break;
    }
  }

  checkCommandLine(arguments);
  checkHandOver(parseCommandLine(arguments), std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));

  std::vector<Url> delivered;
  std::vector<std::string> expected;
  for (const std::string& text : arguments) {
    if (std::optional<Url> url = Url::parse(text)) {
      if (url->absoluteString() != text) fail("the parser changed a link: " + text);
      if (isLinkText(text)) expected.push_back(text);
      delivered.push_back(std::move(*url));
    }
  }

  Shell shell;
  const bool readyFirst = (schedule & 1U) == 0;
  if (readyFirst) shell.becomeReady();
  for (std::size_t i = 0; i < delivered.size(); ++i) {
    if ((schedule >> (1 + i % 7) & 1U) != 0) shell.answerOne();
    shell.app->applicationOpenUrls({delivered[i]});
    shell.sim.scheduler.runUntilIdle();
  }
  if (!readyFirst) shell.becomeReady();
  while (shell.answerOne()) {
  }

  if (shell.sim.http.inFlight() != 0) fail("a request is still in flight");
  std::vector<std::string> forwarded;
  for (const auto& sent : shell.sim.http.sent) forwarded.push_back(forwardedLink(sent->request));
  if (forwarded != expected) {
    fail("forwarded " + std::to_string(forwarded.size()) + " links, expected " + std::to_string(expected.size()) +
         " (or a different order or text)");
  }
  return 0;
}
