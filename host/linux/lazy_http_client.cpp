#include "host/linux/lazy_http_client.h"

#include <cstdio>
#include <utility>

#include "host/linux/module_loader.h"

namespace pellix::host::linux_host {

LazyHttpClient::LazyHttpClient() = default;

LazyHttpClient::~LazyHttpClient() = default;

void LazyHttpClient::send(HttpRequest request, Completion completion) {
  if (!loaded_) {
    loaded_ = true;
    const auto factory =
        reinterpret_cast<HttpClientFactory>(loadModuleSymbol(kHttpModule, kHttpClientFactory, loadError_));
    if (factory != nullptr) client_.reset(factory());
    if (!client_) {
      loadError_ = "cannot load the HTTP client: " + loadError_;
      std::fprintf(stderr, "pellix: %s\n", loadError_.c_str());
      std::fflush(stderr);
    }
  }
  if (client_) {
    client_->send(std::move(request), std::move(completion));
    return;
  }
  // There is no thread of the client's own to run the completion on; the caller learns of the outcome
  // the same way, only sooner.
  completion(HttpOutcome{.status = std::nullopt, .error = loadError_});
}

}  // namespace pellix::host::linux_host
