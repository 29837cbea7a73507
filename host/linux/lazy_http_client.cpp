#include "host/linux/lazy_http_client.h"

#include <glib.h>

#include <cstdio>
#include <utility>

#include "host/linux/module_loader.h"

namespace pellix::host::linux_host {

LazyHttpClient::LazyHttpClient() = default;

LazyHttpClient::~LazyHttpClient() {
  if (failedSource_ != 0) g_source_remove(failedSource_);
}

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
  // Later, from the main loop, as the module's client would: the caller does not expect the completion
  // inside send().
  failed_.push_back(std::move(completion));
  if (failedSource_ == 0) failedSource_ = g_idle_add(completeFailed, this);
}

// One completion per dispatch, so that one that destroys the client is the last to run.
int LazyHttpClient::completeFailed(void* data) {
  auto* self = static_cast<LazyHttpClient*>(data);
  const Completion completion = std::move(self->failed_.front());
  self->failed_.pop_front();
  const bool more = !self->failed_.empty();
  if (!more) self->failedSource_ = 0;
  const HttpOutcome outcome{.status = std::nullopt, .error = self->loadError_};
  completion(outcome);
  return more ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

}  // namespace pellix::host::linux_host
