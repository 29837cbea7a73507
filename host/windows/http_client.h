#pragma once

#include <windows.h>
#include <winhttp.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "host/http.h"
#include "host/main_queue.h"

namespace pellix::host::windows_host {

// HTTP with WinHTTP in synchronous mode on one worker thread of its own, one request at a time in the
// order sent. The session never uses a proxy (WINHTTP_ACCESS_TYPE_NO_PROXY: the server is on loopback).
// The request's time-out bounds name resolution, the connection, sending and each wait for the answer.
// Each completion is posted to the main queue, so it runs there, exactly once and never inside send().
// Destroying the client closes a request in progress (which ends it), drops those not started and the
// completions not yet run, and joins the worker.
class WinHttpClient final : public HttpClient {
 public:
  explicit WinHttpClient(MainQueue& queue);
  ~WinHttpClient() override;

  WinHttpClient(const WinHttpClient&) = delete;
  WinHttpClient& operator=(const WinHttpClient&) = delete;

  void send(HttpRequest request, Completion completion) override;

 private:
  void work();
  HttpOutcome perform(const HttpRequest& request);

  MainQueue& queue_;
  HINTERNET session_ = nullptr;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::pair<HttpRequest, Completion>> pending_;  // guarded by mutex_
  HINTERNET current_ = nullptr;                             // the request in progress; guarded by mutex_
  bool stopping_ = false;                                   // guarded by mutex_
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::thread worker_;
};

}  // namespace pellix::host::windows_host
