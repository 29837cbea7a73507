#pragma once

#include <deque>
#include <memory>
#include <string>

#include "host/http.h"

namespace pellix::host::linux_host {

// The shell's HTTP client: the libcurl client of the HTTP module (libpellix-http-curl.so), loaded at
// the first request, so that a shell that never sends one never loads libcurl and what it needs. When
// the module cannot be loaded, every request completes with an error, from the default main context like
// the module's client (never inside send()).
class LazyHttpClient final : public HttpClient {
 public:
  LazyHttpClient();
  ~LazyHttpClient() override;

  LazyHttpClient(const LazyHttpClient&) = delete;
  LazyHttpClient& operator=(const LazyHttpClient&) = delete;

  // The first call loads the module, on the calling thread; it is called from one thread only.
  void send(HttpRequest request, Completion completion) override;

 private:
  static int completeFailed(void* self);

  bool loaded_ = false;
  std::unique_ptr<HttpClient> client_;
  std::string loadError_;
  std::deque<Completion> failed_;  // completions of requests sent without a client, not yet run
  unsigned int failedSource_ = 0;  // the idle source that runs them; 0 for none
};

// The HTTP module's one entry point: a new libcurl client.
using HttpClientFactory = HttpClient* (*)();
inline constexpr char kHttpModule[] = "pellix-http-curl";
inline constexpr char kHttpClientFactory[] = "pellix_http_client_new";

}  // namespace pellix::host::linux_host
