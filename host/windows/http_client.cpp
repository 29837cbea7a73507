/*
 * Carries out HTTP requests with blocking WinHTTP calls away from the caller's thread, and reports
 * each as a status or an error text. send() queues a request and wakes work(), which takes the
 * front one, has perform() run it and posts the completion to the main queue. The mutex covers the
 * queue, the stop flag and the handle of the request in progress, through which the destructor
 * reaches a call that blocks in perform().
 */
#include "host/windows/http_client.h"

#include <vector>

#include "host/windows/windows_text.h"

namespace pellix::host::windows_host {

namespace {

// WinHTTP's own error codes have their texts in winhttp.dll, not in the system's message table, so
// the module is named here.
HttpOutcome failure(const std::string& what, DWORD code) {
  HttpOutcome outcome;
  outcome.error = what + ": " + describeError(code, L"winhttp.dll");
  return outcome;
}

// Closes a WinHTTP handle when it goes.
struct InternetHandle {
  explicit InternetHandle(HINTERNET owned) : handle(owned) {}
  InternetHandle(const InternetHandle&) = delete;
  InternetHandle& operator=(const InternetHandle&) = delete;
  ~InternetHandle() {
    if (handle != nullptr) WinHttpCloseHandle(handle);
  }
  HINTERNET handle;
};

}  // namespace

WinHttpClient::WinHttpClient(MainQueue& queue)
    : queue_(queue),
      session_(
          WinHttpOpen(L"Pellix", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0)) {
  // Started last, in the body, because work() uses the other members at once. A session that
  // failed to open is reported by perform() for each request.
  worker_ = std::thread(&WinHttpClient::work, this);
}

WinHttpClient::~WinHttpClient() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    // Set under the same lock that perform() holds to check it and publish current_: a request is
    // either published before this and closed below, or finds the flag set and closes itself.
    stopping_ = true;
    *alive_ = false;
    // Closing the request ends a call that waits on it.
    if (current_ != nullptr) WinHttpCloseHandle(std::exchange(current_, nullptr));
  }
  wake_.notify_all();
  worker_.join();
  // Only after the join, since the worker opens its connections from the session.
  if (session_ != nullptr) WinHttpCloseHandle(session_);
}

void WinHttpClient::send(HttpRequest request, Completion completion) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    pending_.emplace_back(std::move(request), std::move(completion));
  }
  wake_.notify_all();
}

void WinHttpClient::work() {
  for (;;) {
    std::unique_lock<std::mutex> lock(mutex_);
    wake_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
    // Tested before the queue is looked at, so requests still pending at the end are not begun.
    if (stopping_) return;
    std::pair<HttpRequest, Completion> next = std::move(pending_.front());
    pending_.pop_front();
    // perform() locks the mutex itself, and send() must be able to queue more while a request
    // runs.
    lock.unlock();
    HttpOutcome outcome = perform(next.first);
    // The alive flag is read on the main thread, where the client is destroyed.
    queue_.async([alive = alive_, completion = std::move(next.second), outcome = std::move(outcome)] {
      if (*alive) completion(outcome);
    });
  }
}

HttpOutcome WinHttpClient::perform(const HttpRequest& request) {
  if (session_ == nullptr) return failure("cannot open a WinHTTP session", ERROR_INVALID_HANDLE);
  const std::wstring url = widen(request.url.absoluteString());
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof(parts);
  // A length of -1 with a null pointer asks for a pointer into `url` instead of a copy. The parts
  // are not null-terminated, so each is taken with its length, and `url` must outlive them. A path
  // "/a" with the extra part "?b=1" is requested as "/a?b=1".
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts)) {
    return failure("cannot read the URL", GetLastError());
  }
  const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
  path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (path.empty()) path = L"/";

  InternetHandle connection{WinHttpConnect(session_, host.c_str(), parts.nPort, 0)};
  if (connection.handle == nullptr) return failure("cannot connect", GetLastError());
  const DWORD secure = parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0;
  HINTERNET handle = WinHttpOpenRequest(connection.handle, widen(request.method).c_str(), path.c_str(), nullptr,
                                        WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, secure);
  if (handle == nullptr) return failure("cannot make the request", GetLastError());
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) {
      WinHttpCloseHandle(handle);
      return failure("the client is closing", ERROR_OPERATION_ABORTED);
    }
    current_ = handle;
  }
  // Closes the request unless the destructor closed it already.
  struct Release {
    explicit Release(WinHttpClient& owner) : client(owner) {}
    Release(const Release&) = delete;
    Release& operator=(const Release&) = delete;
    WinHttpClient& client;
    ~Release() {
      const std::lock_guard<std::mutex> lock(client.mutex_);
      // Whoever swaps current_ for null under the mutex closes the handle, so it is closed once.
      if (client.current_ != nullptr) WinHttpCloseHandle(std::exchange(client.current_, nullptr));
    }
  } release{*this};

  // The same limit applies to each phase separately; the request as a whole may take longer.
  const int timeout = static_cast<int>(request.timeout.count());
  WinHttpSetTimeouts(handle, timeout, timeout, timeout, timeout);
  for (const auto& [name, value] : request.headers) {
    std::string line = name;
    line += ": ";
    line += value;
    const std::wstring header = widen(line);
    WinHttpAddRequestHeaders(handle, header.c_str(), static_cast<DWORD>(header.size()), WINHTTP_ADDREQ_FLAG_ADD);
  }
  // A local copy, as WinHTTP takes a non-const pointer and the bytes must stay until the response
  // is received. A missing body and an empty one are sent alike, with length 0.
  std::string body = request.body.value_or(std::string());
  const auto length = static_cast<DWORD>(body.size());
  if (!WinHttpSendRequest(handle, WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                          body.empty() ? WINHTTP_NO_REQUEST_DATA : body.data(), length, length, 0)) {
    return failure("cannot send the request", GetLastError());
  }
  if (!WinHttpReceiveResponse(handle, nullptr)) return failure("no answer", GetLastError());
  DWORD status = 0;
  DWORD size = sizeof(status);
  if (!WinHttpQueryHeaders(handle, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                           &status, &size, WINHTTP_NO_HEADER_INDEX)) {
    return failure("no status in the answer", GetLastError());
  }
  // The body is read and dropped, so that the connection ends cleanly.
  std::vector<char> sink(std::size_t{16} * 1024);
  DWORD read = 0;
  // A failed read ends the loop just as the end of the body does; the status already read is still
  // returned.
  while (WinHttpReadData(handle, sink.data(), static_cast<DWORD>(sink.size()), &read) && read > 0) {
  }
  // A status such as 404 or 500 is an answer, not a failure: no error is set for it.
  HttpOutcome outcome;
  outcome.status = static_cast<int>(status);
  return outcome;
}

}  // namespace pellix::host::windows_host
