#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/url.h"

namespace pellix::host {

struct HttpRequest {
  Url url;
  std::string method = "GET";
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  // The longest idle time before the request fails; the connection attempt has the same bound.
  std::chrono::milliseconds timeout{60'000};
};

// What became of a request: a status when an answer came, otherwise an error text.
struct HttpOutcome {
  std::optional<int> status;
  std::string error;
};

class HttpClient {
 public:
  using Completion = std::function<void(const HttpOutcome&)>;
  virtual ~HttpClient() = default;
  // Sends the request. The completion runs exactly once, after success and failure alike, always later
  // and never inside send(), on a thread of the client's choosing (the Linux client: the thread that
  // iterates the main loop).
  virtual void send(HttpRequest request, Completion completion) = 0;
};

}  // namespace pellix::host
