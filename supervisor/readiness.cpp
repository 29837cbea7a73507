// Learning the server's port from the readiness banner on its standard output.
#include <string>

#include "shell/pellix_app.h"

namespace pellix {

void PellixApp::readOutput(const host::Bytes& chunk) {
  // After readiness the output is still drained, so the server never blocks, but not looked at.
  if (endpoint) return;
  const std::optional<std::uint16_t> port = outputBuffer.scan(chunk.data(), chunk.size());
  if (!port) return;
  outputIgnored_->store(true, std::memory_order_relaxed);

  const std::string portText = std::to_string(*port);
  endpoint = host::Url::parse("http://127.0.0.1:" + portText);
  host_.console.writeLine("Pellix listening on http://127.0.0.1:" + portText);
  if (pendingLinks.empty()) {
    openPellix();
  } else {
    forwardNextLink();
  }
}

}  // namespace pellix
