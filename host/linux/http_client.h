#pragma once

#include <deque>
#include <memory>
#include <string>

#include "host/http.h"
#include "host/linux/glib_ptr.h"
#include "host/system.h"

namespace pellix::host::linux_host {

// The shell's HTTP client: the libcurl client (CurlHttpClient) of the HTTP module, loaded at the first
// request, so that a shell that never sends one never loads libcurl and what it needs. When
// the module cannot be loaded, every request completes with an error, from the default main context like
// the module's client (never inside send()).
class LazyHttpClient final : public HttpClient {
 public:
  // `errors` takes the one line that says why the module cannot be loaded; it must outlive the client.
  explicit LazyHttpClient(ErrorLog& errors);
  ~LazyHttpClient() override;

  LazyHttpClient(const LazyHttpClient&) = delete;
  LazyHttpClient& operator=(const LazyHttpClient&) = delete;

  // The first call loads the module, on the calling thread; it is called from one thread only.
  void send(HttpRequest request, Completion completion) override;

 private:
  static gboolean completeFailed(gpointer data);

  ErrorLog& errors_;
  bool loaded_ = false;
  std::unique_ptr<HttpClient> client_;
  std::string loadError_;
  std::deque<Completion> failed_;     // completions of requests sent without a client, not yet run
  GUniquePtr<GSource> failedSource_;  // the idle source that runs them, while any wait
};

}  // namespace pellix::host::linux_host
