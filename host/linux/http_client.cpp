#include "host/linux/http_client.h"

#include <glib.h>

#include <utility>

#include "host/linux/http_module.h"
#include "host/linux/module_loader.h"

namespace pellix::host::linux_host {

LazyHttpClient::LazyHttpClient(ErrorLog& errors) : errors_(errors) {}

LazyHttpClient::~LazyHttpClient() = default;

void LazyHttpClient::send(HttpRequest request, Completion completion) {
  if (!loaded_) {
    loaded_ = true;
    const auto factory =
        reinterpret_cast<HttpClientFactory>(loadModuleSymbol(kHttpModule, kHttpClientFactory, loadError_));
    if (factory != nullptr) {
      client_.reset(factory());
      if (!client_) loadError_ = "libcurl cannot be set up";
    }
    if (!client_) {
      loadError_ = "cannot load the HTTP client: " + loadError_;
      errors_.writeLine("pellix: " + loadError_);
    }
  }
  if (client_) {
    client_->send(std::move(request), std::move(completion));
    return;
  }
  // Later, from the main loop, as the module's client would: the caller does not expect the completion
  // inside send().
  failed_.push_back(std::move(completion));
  if (!failedSource_) {
    failedSource_.reset(g_idle_source_new());
    g_source_set_callback(failedSource_.get(), &LazyHttpClient::completeFailed, this, nullptr);
    g_source_attach(failedSource_.get(), nullptr);
  }
}

// One completion per dispatch, so that one that destroys the client is the last to run.
gboolean LazyHttpClient::completeFailed(gpointer data) {
  auto* self = static_cast<LazyHttpClient*>(data);
  const Completion completion = std::move(self->failed_.front());
  self->failed_.pop_front();
  const bool more = !self->failed_.empty();
  // The dispatch holds its own reference, so the source may be released here.
  if (!more) self->failedSource_.reset();
  const HttpOutcome outcome{.status = std::nullopt, .error = self->loadError_};
  completion(outcome);
  return more ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

}  // namespace pellix::host::linux_host
