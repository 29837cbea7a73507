#pragma once

// The interface between the shell and its HTTP module (libpellix-http-curl.so), which holds the libcurl
// client. The shell loads the module at its first request (LazyHttpClient), so that a shell that never
// sends one never loads libcurl. The client itself is a host::HttpClient.

#include "host/http.h"

namespace pellix::host::linux_host {

// The module's one entry point: a new CurlHttpClient, or nullptr when libcurl cannot be set up.
using HttpClientFactory = HttpClient* (*)();
inline constexpr char kHttpModule[] = "pellix-http-curl";
inline constexpr char kHttpClientFactory[] = "pellix_http_client_new";

}  // namespace pellix::host::linux_host
