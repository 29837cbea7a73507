// HTTP on libcurl, on the GLib main loop. One easy handle goes through a private multi handle in
// curl's socket interface: curl says which sockets to watch (CURLMOPT_SOCKETFUNCTION) and when it wants
// to be called without socket activity (CURLMOPT_TIMERFUNCTION); one GSource on the default main context
// polls those sockets and wakes at the earliest of curl's timer and the request's idle deadline, and its
// dispatch calls curl_multi_socket_action. The multi handle keeps the connection alive between requests.
//
// Per request the main loop does no more than the exchange needs. Every change of a source's poll set or
// ready time made through GLib also wakes the context through its eventfd (a write, a read and one empty
// iteration each), so the source computes its wait in prepare() instead of keeping a ready time, keeps
// a socket curl lets go of in its poll set (see Watch), and may recurse (GLib takes the poll fds of a
// source that may not out of the context for each dispatch and puts them back, two wake-ups each time).
// The benchmark bench/link_forwarding_bench measures the difference.
#include "host/linux/curl_http_client.h"

#include <curl/curl.h>
#include <glib.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/linux/glib_ptr.h"

namespace pellix::host::linux_host {

namespace {

// True when libcurl's global state is set up; tried once per process.
bool initCurlOnce() {
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] { ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  return ready;
}

struct CurlSlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlSlist = std::unique_ptr<curl_slist, CurlSlistDeleter>;

constexpr gint64 kNever = -1;

// When bytes last moved, in g_get_monotonic_time microseconds; the callbacks below run inside curl.
struct Activity {
  gint64 last = 0;
  curl_off_t downloaded = 0;
  curl_off_t uploaded = 0;

  void reset() {
    last = g_get_monotonic_time();
    downloaded = 0;
    uploaded = 0;
  }
};

size_t discardBody(char* /*data*/, size_t size, size_t count, void* activity) {
  static_cast<Activity*>(activity)->last = g_get_monotonic_time();
  return size * count;
}

size_t noteHeader(char* /*data*/, size_t size, size_t count, void* activity) {
  static_cast<Activity*>(activity)->last = g_get_monotonic_time();
  return size * count;
}

// Only records movement; the idle deadline is the main loop's to enforce, so that it fires on time.
int noteProgress(void* data, curl_off_t /*dltotal*/, curl_off_t dlnow, curl_off_t /*ultotal*/, curl_off_t ulnow) {
  auto* activity = static_cast<Activity*>(data);
  if (dlnow != activity->downloaded || ulnow != activity->uploaded) {
    activity->downloaded = dlnow;
    activity->uploaded = ulnow;
    activity->last = g_get_monotonic_time();
  }
  return 0;
}

// A socket in the source's poll set. The kept-alive connection's socket is wanted again by the next
// request, so when curl lets go of a socket it stays in the set with no events and gets them back by a
// plain write: GLib reads GPollFD.events afresh at every iteration, and they only change on the
// context's own thread outside poll(). With no events, poll() still reports hang-up, error and a closed
// descriptor; the watch goes then. A peer that merely closes its end of an idle connection (FIN) is
// not reported, so it wakes nothing; curl finds out when it next uses the connection.
struct Watch {
  GPollFD poll;

  bool wanted() const { return poll.events != 0; }
  bool broken() const { return (poll.revents & (G_IO_ERR | G_IO_HUP | G_IO_NVAL)) != 0; }
  // Set by the context's last poll; for an unwanted socket only a broken one counts.
  bool ready() const { return wanted() ? poll.revents != 0 : broken(); }
};

struct Job {
  HttpRequest request;
  HttpClient::Completion completion;
};

// The request in flight, from the moment it leaves the queue until its completion runs.
struct Transfer {
  explicit Transfer(Job queued) : job(std::move(queued)) {}

  Job job;
  CurlSlist headers;
  std::chrono::milliseconds idleLimit{0};
  bool inMulti = false;                // the easy handle is in the multi handle
  std::optional<HttpOutcome> outcome;  // set when the transfer has ended; its completion is due
};

}  // namespace

struct CurlHttpClient::Impl {
  struct Source {
    GSource base;
    Impl* impl;
  };

  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  GUniquePtr<GSource> source;
  std::map<curl_socket_t, std::unique_ptr<Watch>> watches;  // in the source's poll set
  gint64 curlDue = kNever;                                  // when curl wants socket_action(CURL_SOCKET_TIMEOUT)
  Activity activity;
  char errorText[CURL_ERROR_SIZE] = {};
  std::deque<Job> queue;
  std::unique_ptr<Transfer> current;

  // Not in member initializers: create() sets up curl's global state (initCurlOnce) before the first handle.
  Impl() {
    multi = curl_multi_init();  // NOLINT(cppcoreguidelines-prefer-member-initializer)
    easy = curl_easy_init();    // NOLINT(cppcoreguidelines-prefer-member-initializer)
    // create() gives up on such an object; it only has to be destroyed safely.
    if (multi == nullptr || easy == nullptr) return;

    static GSourceFuncs funcs = {prepare, check, dispatch, nullptr, nullptr, nullptr};
    source.reset(g_source_new(&funcs, sizeof(Source)));
    reinterpret_cast<Source*>(source.get())->impl = this;
    g_source_set_name(source.get(), "pellix curl");
    // Safe: the only code of others that runs in a dispatch is a completion, and it runs last.
    g_source_set_can_recurse(source.get(), TRUE);
    g_source_attach(source.get(), g_main_context_default());

    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, onSocket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, onTimer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);

    // The options that are the same for every request. The handle is never reset (that would also
    // wipe these); begin() sets the ones that vary, all of them for every request.
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // Requests go straight to the server named in the URL: a link can carry a sign-in token, and a proxy
    // from the environment would carry it off the machine.
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
    // A redirect is an answer like any other; its status is the outcome (curl's default, stated here).
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, noteProgress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &activity);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, discardBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &activity);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, noteHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &activity);
  }

  ~Impl() {
    // curl may call onSocket and onTimer while letting go of the transfer and its connections; the
    // source stays attached until curl is done, then goes, and with it every socket in its poll set
    // (before the watches themselves go with the members).
    if (current && current->inMulti) curl_multi_remove_handle(multi, easy);
    curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
    source.reset();
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  void send(Job job) {
    queue.push_back(std::move(job));
    startNext();
  }

  // Starts the first queued request when none is in flight. Only adds the handle to the multi handle:
  // curl asks for its timer at once, and the transfer proceeds from the next dispatch.
  void startNext() {
    if (current || queue.empty()) return;
    current = std::make_unique<Transfer>(std::move(queue.front()));
    queue.pop_front();
    if (std::optional<HttpOutcome> failed = begin(*current)) current->outcome = std::move(failed);
  }

  // Sets the options of this request and adds the handle; an outcome when it cannot start.
  std::optional<HttpOutcome> begin(Transfer& transfer) {
    const HttpRequest& request = transfer.job.request;
    transfer.idleLimit = std::max(request.timeout, std::chrono::milliseconds(1));
    errorText[0] = '\0';

    curl_easy_setopt(easy, CURLOPT_URL, request.url.absoluteString().c_str());
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(transfer.idleLimit.count()));

    // Back to a plain GET first, so nothing of the previous request's method or body is left: setting
    // POSTFIELDS makes a POST, so it is cleared before HTTPGET, which also clears NOBODY and upload.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, nullptr);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, nullptr);
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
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
    } else if (method != "GET") {
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    auto addHeader = [&headers = transfer.headers](const std::string& line) {
      curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
      if (grown == nullptr) return false;
      static_cast<void>(headers.release());
      headers.reset(grown);
      return true;
    };
    bool headersMade = true;
    for (const auto& [name, value] : request.headers) {
      // curl drops "Name:" (it means "remove this header"); "Name;" sends it with an empty value.
      std::string line = name;
      line += value.empty() ? ";" : ": ";
      line += value;
      headersMade = headersMade && addHeader(line);
    }
    // The server answers at once; waiting for "100 Continue" before a large body only adds delay.
    headersMade = headersMade && addHeader("Expect:");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headersMade ? transfer.headers.get() : nullptr);
    if (!headersMade) return HttpOutcome{std::nullopt, "out of memory"};

    activity.reset();
    if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
      return HttpOutcome{std::nullopt, curl_easy_strerror(CURLE_FAILED_INIT)};
    }
    transfer.inMulti = true;
    return std::nullopt;
  }

  // Takes the handle out of the multi handle and records what became of the request.
  void end(CURLcode result, bool idleExpired) {
    Transfer& transfer = *current;
    curl_multi_remove_handle(multi, easy);
    transfer.inMulti = false;
    if (result == CURLE_OK) {
      long status = 0;
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
      transfer.outcome = HttpOutcome{static_cast<int>(status), std::string()};
    } else if (idleExpired) {
      transfer.outcome = HttpOutcome{
          std::nullopt, "timed out: nothing moved for " + std::to_string(transfer.idleLimit.count()) + " ms"};
    } else {
      std::string error = curl_easy_strerror(result);
      if (errorText[0] != '\0') error += std::string(": ") + errorText;
      transfer.outcome = HttpOutcome{std::nullopt, std::move(error)};
    }
    // The slist stays with the handle's options until the next request replaces it.
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
  }

  gint64 idleDeadline() const {
    if (!current || !current->inMulti) return kNever;
    return activity.last + std::chrono::microseconds(current->idleLimit).count();
  }

  // The earliest time the source has something to do without socket activity; kNever for none.
  gint64 nextDue() const {
    if (current && current->outcome) return 0;
    const gint64 idle = idleDeadline();
    if (curlDue == kNever) return idle;
    if (idle == kNever) return curlDue;
    return std::min(curlDue, idle);
  }

  void dispatchNow() {
    int running = 0;
    std::vector<std::pair<curl_socket_t, int>> ready;
    for (auto it = watches.begin(); it != watches.end();) {
      const Watch& watch = *it->second;
      if (!watch.wanted()) {
        if (watch.broken()) {
          g_source_remove_poll(source.get(), &it->second->poll);
          it = watches.erase(it);
        } else {
          ++it;
        }
        continue;
      }
      const auto condition = static_cast<GIOCondition>(watch.poll.revents);
      const curl_socket_t fd = it->first;
      ++it;
      int mask = 0;
      if (condition & (G_IO_IN | G_IO_PRI | G_IO_HUP)) mask |= CURL_CSELECT_IN;
      if (condition & G_IO_OUT) mask |= CURL_CSELECT_OUT;
      if (condition & (G_IO_ERR | G_IO_NVAL)) mask |= CURL_CSELECT_ERR;
      if (mask != 0) ready.emplace_back(fd, mask);
    }
    // curl ignores a socket it has let go of meanwhile.
    for (const auto& [fd, mask] : ready) curl_multi_socket_action(multi, fd, mask, &running);
    if (curlDue != kNever && g_get_monotonic_time() >= curlDue) {
      curlDue = kNever;
      curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
    }

    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == easy && current && current->inMulti) {
        // NOLINTNEXTLINE(cppcoreguidelines-pro-type-union-access): libcurl's CURLMsg holds its result in a union.
        end(message->data.result, false);
      }
    }
    // Checked after curl has taken what arrived, so bytes that came just in time count.
    const gint64 idle = idleDeadline();
    if (idle != kNever && g_get_monotonic_time() >= idle) end(CURLE_OPERATION_TIMEDOUT, true);

    if (!current || !current->outcome) return;
    Completion completion = std::move(current->job.completion);
    const HttpOutcome outcome = std::move(*current->outcome);
    current.reset();
    startNext();
    // Last: the completion may send again, or destroy the client.
    completion(outcome);
  }

  static int onSocket(CURL* /*easy*/, curl_socket_t fd, int what, void* data, void* /*socketData*/) {
    auto* self = static_cast<Impl*>(data);
    const auto found = self->watches.find(fd);
    if (what == CURL_POLL_REMOVE) {
      if (found != self->watches.end()) found->second->poll.events = 0;
      return 0;
    }
    auto events = static_cast<GIOCondition>(G_IO_ERR | G_IO_HUP);
    if (what & CURL_POLL_IN) events = static_cast<GIOCondition>(events | G_IO_IN | G_IO_PRI);
    if (what & CURL_POLL_OUT) events = static_cast<GIOCondition>(events | G_IO_OUT);
    if (found != self->watches.end()) {
      // The same descriptor number, whether the same socket or a new one: a poll set entry is a number.
      found->second->poll.events = static_cast<gushort>(events);
    } else {
      auto watch = std::make_unique<Watch>(Watch{GPollFD{fd, static_cast<gushort>(events), 0}});
      g_source_add_poll(self->source.get(), &watch->poll);
      self->watches.emplace(fd, std::move(watch));
    }
    return 0;
  }

  // Only notes the time: curl is called back from the next dispatch, never from inside curl.
  static int onTimer(CURLM* /*multi*/, long timeoutMs, void* data) {
    auto* self = static_cast<Impl*>(data);
    self->curlDue = timeoutMs < 0 ? kNever : g_get_monotonic_time() + gint64{timeoutMs} * 1000;
    return 0;
  }

  static Impl* of(GSource* source) { return reinterpret_cast<Source*>(source)->impl; }

  // The context polls for as long as nothing is due. State only changes on the context's own thread,
  // so computing the wait here (rather than keeping a ready time up to date) is enough.
  static gboolean prepare(GSource* source, gint* timeout) {
    const gint64 due = of(source)->nextDue();
    if (due == kNever) {
      *timeout = -1;
      return FALSE;
    }
    const gint64 now = g_get_monotonic_time();
    if (due <= now) {
      *timeout = 0;
      return TRUE;
    }
    *timeout = static_cast<gint>(std::min<gint64>((due - now + 999) / 1000, INT_MAX));
    return FALSE;
  }

  static gboolean check(GSource* source) {
    Impl* self = of(source);
    for (const auto& [fd, watch] : self->watches) {
      if (watch->ready()) return TRUE;
    }
    const gint64 due = self->nextDue();
    return due != kNever && due <= g_get_monotonic_time();
  }

  static gboolean dispatch(GSource* source, GSourceFunc /*callback*/, gpointer /*data*/) {
    of(source)->dispatchNow();
    return G_SOURCE_CONTINUE;
  }
};

std::unique_ptr<CurlHttpClient> CurlHttpClient::create() {
  if (!initCurlOnce()) return nullptr;
  auto impl = std::make_unique<Impl>();
  if (impl->multi == nullptr || impl->easy == nullptr) return nullptr;
  return std::unique_ptr<CurlHttpClient>(new CurlHttpClient(std::move(impl)));
}

CurlHttpClient::CurlHttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

CurlHttpClient::~CurlHttpClient() = default;

void CurlHttpClient::send(HttpRequest request, Completion completion) {
  impl_->send(Job{std::move(request), std::move(completion)});
}

}  // namespace pellix::host::linux_host
