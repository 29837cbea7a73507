// The HTTP module (libpellix-http-curl.so): the libcurl client, loaded by the shell at its first request.
#include "host/linux/curl_http_client.h"
#include "host/linux/http_module.h"

extern "C" __attribute__((visibility("default"))) pellix::host::HttpClient* pellix_http_client_new() {
  // nullptr when libcurl cannot be set up: the shell then fails each request instead of ending.
  return pellix::host::linux_host::CurlHttpClient::create().release();
}
