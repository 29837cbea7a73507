// HTTP on libcurl. One worker thread drives one easy handle through a private multi handle: the multi
// handle keeps the connection alive between requests, and lets the worker wait with its own deadline
// (the idle time-out) and be woken at once when the client is destroyed.
#include "host/linux/curl_http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace pellix::host::linux_host {

namespace {

using Clock = std::chrono::steady_clock;

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) std::abort();
  });
}

struct CurlSlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlSlist = std::unique_ptr<curl_slist, CurlSlistDeleter>;

// What one transfer has seen so far; the callbacks below run on the worker thread inside curl.
struct TransferProgress {
  Clock::time_point lastActivity;
  curl_off_t downloaded = 0;
  curl_off_t uploaded = 0;
  std::chrono::milliseconds idleLimit{0};
  const std::atomic<bool>* stopping = nullptr;

  void moved() { lastActivity = Clock::now(); }
  bool idleTooLong(Clock::time_point now) const { return now - lastActivity >= idleLimit; }
};

size_t discardBody(char*, size_t size, size_t count, void* progress) {
  static_cast<TransferProgress*>(progress)->moved();
  return size * count;
}

size_t noteHeader(char*, size_t size, size_t count, void* progress) {
  static_cast<TransferProgress*>(progress)->moved();
  return size * count;
}

int checkProgress(void* data, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* progress = static_cast<TransferProgress*>(data);
  if (dlnow != progress->downloaded || ulnow != progress->uploaded) {
    progress->downloaded = dlnow;
    progress->uploaded = ulnow;
    progress->moved();
  }
  if (progress->stopping->load(std::memory_order_relaxed)) return 1;
  return progress->idleTooLong(Clock::now()) ? 1 : 0;
}

struct Job {
  HttpRequest request;
  HttpClient::Completion completion;
};

}  // namespace

struct CurlHttpClient::Impl {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Job> queue;  // guarded by mutex
  std::atomic<bool> stopping{false};

  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  std::thread worker;

  Impl() {
    initCurlOnce();
    multi = curl_multi_init();
    easy = curl_easy_init();
    if (multi == nullptr || easy == nullptr) std::abort();
    worker = std::thread([this] { run(); });
  }

  ~Impl() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    wake.notify_one();
    curl_multi_wakeup(multi);
    worker.join();
    curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
  }

  void run() {
    for (;;) {
      std::optional<Job> job;
      {
        std::unique_lock lock(mutex);
        wake.wait(lock, [this] { return stopping || !queue.empty(); });
        if (stopping) return;
        job.emplace(std::move(queue.front()));
        queue.pop_front();
      }
      HttpOutcome outcome = perform(job->request);
      // A transfer cut short by the destructor has no outcome worth reporting; its completion is dropped.
      if (stopping) return;
      job->completion(outcome);
    }
  }

  HttpOutcome perform(const HttpRequest& request) {
    // Resetting keeps the live connections, so the next request to the same server reuses them.
    curl_easy_reset(easy);

    TransferProgress progress;
    progress.idleLimit = std::max(request.timeout, std::chrono::milliseconds(1));
    progress.stopping = &stopping;

    char errorText[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(easy, CURLOPT_URL, request.url.absoluteString().c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // Requests go straight to the server named in the URL: a link can carry a sign-in token, and a proxy
    // from the environment would carry it off the machine.
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(progress.idleLimit.count()));
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, checkProgress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &progress);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, discardBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &progress);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, noteHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &progress);

    const std::string& method = request.method;
    if (method == "HEAD") {
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (request.body || method == "POST") {
      // A POST without a body still says so with "Content-Length: 0".
      // curl reads the body from the request during the transfer; the request outlives it.
      const char* body = request.body ? request.body->data() : "";
      const size_t bodySize = request.body ? request.body->size() : 0;
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bodySize));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body);
      if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
      if (method != "GET") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    CurlSlist headers;
    auto addHeader = [&headers](const std::string& line) {
      curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
      if (grown == nullptr) return false;
      static_cast<void>(headers.release());
      headers.reset(grown);
      return true;
    };
    bool headersMade = true;
    for (const auto& [name, value] : request.headers) {
      // curl drops "Name:" (it means "remove this header"); "Name;" sends it with an empty value.
      headersMade = headersMade && addHeader(value.empty() ? name + ";" : name + ": " + value);
    }
    // The server answers at once; waiting for "100 Continue" before a large body only adds delay.
    headersMade = headersMade && addHeader("Expect:");
    if (!headersMade) return HttpOutcome{std::nullopt, "out of memory"};
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());

    bool idleExpired = false;
    CURLcode result = transfer(progress, idleExpired);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);

    if (result == CURLE_OK) {
      long status = 0;
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
      return HttpOutcome{static_cast<int>(status), std::string()};
    }
    if (idleExpired) {
      return HttpOutcome{std::nullopt,
                         "timed out: nothing moved for " + std::to_string(progress.idleLimit.count()) + " ms"};
    }
    std::string error = curl_easy_strerror(result);
    if (errorText[0] != '\0') error += std::string(": ") + errorText;
    return HttpOutcome{std::nullopt, std::move(error)};
  }

  // Runs the easy handle to its end. The worker waits no longer than the idle deadline, so the time-out
  // fires when due; curl's own checks run about once a second when nothing moves.
  CURLcode transfer(TransferProgress& progress, bool& idleExpired) {
    progress.moved();
    if (curl_multi_add_handle(multi, easy) != CURLM_OK) return CURLE_FAILED_INIT;
    CURLcode result = CURLE_OK;
    for (;;) {
      int running = 0;
      if (curl_multi_perform(multi, &running) != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        break;
      }
      if (running == 0) {
        int left = 0;
        result = CURLE_GOT_NOTHING;
        while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
          if (message->msg == CURLMSG_DONE && message->easy_handle == easy) result = message->data.result;
        }
        break;
      }
      const Clock::time_point now = Clock::now();
      if (stopping) {
        result = CURLE_ABORTED_BY_CALLBACK;
        break;
      }
      if (progress.idleTooLong(now)) {
        idleExpired = true;
        result = CURLE_OPERATION_TIMEDOUT;
        break;
      }
      const auto untilIdle =
          std::chrono::ceil<std::chrono::milliseconds>(progress.lastActivity + progress.idleLimit - now);
      const int waitMs = static_cast<int>(std::min<long long>(untilIdle.count(), 1000));
      if (curl_multi_poll(multi, nullptr, 0, waitMs, nullptr) != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        break;
      }
    }
    if (result == CURLE_ABORTED_BY_CALLBACK && !stopping) idleExpired = true;
    curl_multi_remove_handle(multi, easy);
    return result;
  }
};

CurlHttpClient::CurlHttpClient() : impl_(std::make_unique<Impl>()) {}

CurlHttpClient::~CurlHttpClient() = default;

void CurlHttpClient::send(HttpRequest request, Completion completion) {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->queue.push_back(Job{std::move(request), std::move(completion)});
  }
  impl_->wake.notify_one();
}

}  // namespace pellix::host::linux_host
