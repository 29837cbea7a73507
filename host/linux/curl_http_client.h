#pragma once

#include <memory>

#include "host/http.h"

namespace pellix::host::linux_host {

// HTTP on libcurl, driven by the GLib main loop: curl's multi interface runs on one GSource attached to
// the global default GMainContext, so a request, its socket events and its completion all happen on the
// thread that iterates that context (in the shell: the main thread, inside g_main_loop_run). No thread
// of its own. One easy handle is reused, so requests to the same server share a kept-alive connection and
// go out one after another in the order sent. Never uses a proxy.
//
// Threading: construct, call send() and destroy on the thread that iterates the default main context;
// nothing happens unless that context is iterated. Completions run from a later dispatch of the context,
// never inside send(). With no request in flight the client has no timer and no socket watch.
class CurlHttpClient final : public HttpClient {
 public:
  // A new client, or nullptr when libcurl cannot be set up (its global state or a handle).
  static std::unique_ptr<CurlHttpClient> create();
  // Ends a request in flight at once; completions not yet run are dropped. May be called from inside
  // one of the client's own completions.
  ~CurlHttpClient() override;

  CurlHttpClient(const CurlHttpClient&) = delete;
  CurlHttpClient& operator=(const CurlHttpClient&) = delete;

  void send(HttpRequest request, Completion completion) override;

 private:
  struct Impl;
  explicit CurlHttpClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace pellix::host::linux_host
