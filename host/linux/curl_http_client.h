#pragma once

#include <memory>

#include "host/http.h"

namespace pellix::host::linux_host {

// HTTP on libcurl: one easy handle reused on one worker thread, so requests to the same server share a
// kept-alive connection and go out one after another in the order sent. Never uses a proxy.
class CurlHttpClient final : public HttpClient {
 public:
  CurlHttpClient();
  // Ends the worker thread, also with a request in flight; completions not yet run are dropped.
  ~CurlHttpClient() override;

  void send(HttpRequest request, Completion completion) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pellix::host::linux_host
