// Fuzz target: the JSON body of a link request, for any text a platform might hand over as a link.
//
// Input: the link's text, as is. The shell on the simulated platform (with the real nlohmann encoder)
// sends one request for it. Text that is valid UTF-8 must come back whole from the body, which is the
// object {"url": <text>}; any other text is refused by the encoder and the request goes
// without a body.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "host/sim/sim_host.h"
#include "shell/PellixMac.h"

namespace {

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "json body: %s\n", what.c_str());
  std::abort();
}

// UTF-8 under RFC 3629: shortest form only, no surrogates, nothing above U+10FFFF.
bool isUtf8(const std::string& text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char* const end = p + text.size();
  while (p < end) {
    const unsigned char lead = *p++;
    if (lead < 0x80) continue;
    int more = 0;
    std::uint32_t code = 0;
    std::uint32_t least = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
      more = 1, code = lead & 0x1FU, least = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      more = 2, code = lead & 0x0FU, least = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      more = 3, code = lead & 0x07U, least = 0x10000;
    } else {
      return false;
    }
    if (end - p < more) return false;
    for (int i = 0; i < more; ++i) {
      if ((p[i] & 0xC0U) != 0x80) return false;
      code = code << 6 | (p[i] & 0x3FU);
    }
    p += more;
    if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  pellix::host::sim::SimHost sim;
  const auto app = std::make_shared<pellix::PellixApp>(sim.host());
  sim.application.setDelegate(app);
  sim.application.finishLaunching();
  sim.child().writeOutput("Quorvane Desktop running successfully on http://127.0.0.1:4321\n");
  sim.scheduler.runUntilIdle();
  app->applicationOpenUrls({pellix::host::Url(text, "pellix")});
  sim.scheduler.runUntilIdle();

  if (sim.http.sent.size() != 1) fail("expected one request, got " + std::to_string(sim.http.sent.size()));
  const std::optional<std::string>& body = sim.http.sent[0]->request.body;
  if (!isUtf8(text)) {
    if (body) fail("text that is not UTF-8 was encoded: " + *body);
    return 0;
  }
  if (!body) fail("valid UTF-8 was refused");
  const nlohmann::json json = nlohmann::json::parse(*body, nullptr, /*allow_exceptions=*/false);
  if (!json.is_object() || json.size() != 1 || !json.contains("url") || !json["url"].is_string()) {
    fail("the body is not {\"url\": text}: " + *body);
  }
  if (json["url"].get<std::string>() != text) fail("the link changed on its way into the body: " + *body);
  return 0;
}
