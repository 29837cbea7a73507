// Deep links: intake from the desktop, the queue, and one request at a time to the server.
#include <chrono>
#include <string>

#include "shell/pellix_app.h"

namespace pellix {

namespace {

constexpr std::chrono::seconds kLinkRequestTimeout{20};

bool failed(const host::HttpOutcome& outcome) {
  return !outcome.status || *outcome.status < 200 || *outcome.status > 299;
}

std::string describeFailure(const host::HttpOutcome& outcome) {
  if (outcome.status) return "HTTP status " + std::to_string(*outcome.status);
  return outcome.error.empty() ? "no answer" : outcome.error;
}

}  // namespace

void PellixApp::applicationOpenUrls(const std::vector<host::Url>& urls) {
  for (const host::Url& url : urls) {
    if (host::isLinkScheme(url.scheme())) pendingLinks.push_back(url);
  }
  forwardNextLink();
}

void PellixApp::forwardNextLink() {
  if (!endpoint) return;
  if (forwarding) return;
  if (pendingLinks.empty()) return;
  forwarding = true;
  const host::Url link = std::move(pendingLinks.front());
  pendingLinks.pop_front();

  host::HttpRequest request{
      .url = endpoint->appendingPathComponent("api").appendingPathComponent("protocol-handler"),
      .method = "POST",
      .headers = {{"Content-Type", "application/json"}},
      .body = host_.json.encode({{"url", link.absoluteString()}}),
      .timeout = kLinkRequestTimeout,
  };

  // The completion may run on any thread the client chooses: it only posts the step that continues on the
  // main thread, and the weak reference keeps a request in flight from holding the delegate alive.
  host_.http.send(std::move(request), [weak = weak_from_this(), &queue = host_.mainQueue,
                                       label = host::linkLabel(link)](const host::HttpOutcome& outcome) {
    queue.async([weak, label, outcome] {
      auto self = weak.lock();
      if (!self) return;
      // A failed request is not retried, but it leaves a trace.
      if (failed(outcome)) {
        self->host_.errors.writeLine("pellix: the link request for " + label + " failed: " + describeFailure(outcome));
      }
      self->forwarding = false;
      if (self->pendingLinks.empty()) {
        self->openPellix();
      } else {
        self->forwardNextLink();
      }
    });
  });
}

}  // namespace pellix
