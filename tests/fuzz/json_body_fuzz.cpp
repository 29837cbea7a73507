// Fuzz target: the JSON body of a link request.
//
// Input: a text, as is. The encoder the shell uses (nlohmann) must give back valid UTF-8 whole in the
// object {"url": <text>} and refuse any other text. When the text is a link (`Url::parse`, a Pellix
// scheme), the shell on the simulated platform sends one request for it whose body is that object.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "host/json/json_encoder.h"
#include "host/sim/sim_host.h"
#include "host/url.h"
#include "shell/pellix_app.h"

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

// The body for `text` must be {"url": text} exactly when `text` is valid UTF-8, and absent otherwise.
void checkBody(const std::string& text, const std::optional<std::string>& body) {
  if (!isUtf8(text)) {
    if (body) fail("text that is not UTF-8 was encoded: " + *body);
    return;
  }
  if (!body) fail("valid UTF-8 was refused");
  const nlohmann::json json = nlohmann::json::parse(*body, nullptr, /*allow_exceptions=*/false);
  if (!json.is_object() || json.size() != 1 || !json.contains("url") || !json["url"].is_string()) {
    fail("the body is not {\"url\": text}: " + *body);
  }
  if (json["url"].get<std::string>() != text) fail("the text changed on its way into the body: " + *body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  checkBody(text, pellix::host::NlohmannJsonEncoder().encode({{"url", text}}));

  // A link reaches the body through the shell; no other text becomes a link.
  const std::optional<pellix::host::Url> link = pellix::host::Url::parse(text);
  if (!link || !pellix::host::isLinkScheme(link->scheme())) return 0;
  pellix::host::sim::SimHost sim;
  const auto app = std::make_shared<pellix::PellixApp>(sim.host());
  sim.application.setDelegate(app);
  sim.application.finishLaunching();
  sim.child().writeOutput("Quorvane Desktop running successfully on http://127.0.0.1:4321\n");
  sim.scheduler.runUntilIdle();
  app->applicationOpenUrls({*link});
  sim.scheduler.runUntilIdle();
  if (sim.http.sent.size() != 1) fail("expected one request, got " + std::to_string(sim.http.sent.size()));
  checkBody(text, sim.http.sent[0]->request.body);
  return 0;
}
