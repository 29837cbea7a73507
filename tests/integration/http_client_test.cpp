// The libcurl client against a real HTTP server on 127.0.0.1 that runs inside the test process.
#include "host/linux/http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "host/json/json_encoder.h"
#include "host/linux/curl_http_client.h"
#include "host/linux/system.h"
#include "tests/support/glib_iterate.h"

namespace pellix::host::linux_host {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kWaitBound = 10s;  // generous bound on every wait; a passing test takes far less

// Iterates the default main context, where the client does its work and runs its completions, until
// done() holds or the bound passes. A 10 ms tick while it runs lets it notice what other threads change.
bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds bound = kWaitBound) {
  return test_support::iterateContextUntil(nullptr, done, bound, 10ms);
}

// True when nothing on the default main context would wake it: no source ready, no timer, and no file
// descriptor polled for input or output beside the context's own wake-up descriptor. (A descriptor
// polled with no events wakes it only on hang-up or error: the client keeps its idle connection so.)
bool mainContextIsQuiet() {
  // GLib has no single call that answers this, so one pass of the main loop is walked by hand:
  // prepare, query, then check without the poll in between. Whatever prepare already found ready
  // is dispatched on the way, so the question can itself run a source.
  GMainContext* context = g_main_context_default();
  // The calls below need the calling thread to own the context. If another thread owns it, nothing
  // can be learned and the answer is "not quiet".
  if (!g_main_context_acquire(context)) return false;
  gint priority = 0;
  const bool ready = g_main_context_prepare(context, &priority);
  // Stays at -1 when no source asks for a time limit. A pending timer gives 0 or more, which is
  // how a time-out left behind shows up.
  gint timeout = 0;
  GPollFD fds[16];
  // Returns how many descriptors the context wants polled, which may be more than the array holds.
  // Hence the cap in `polled`, and the final test refuses a count above 16 because the surplus was
  // not looked at.
  const gint count = g_main_context_query(context, priority, &timeout, fds, 16);
  const gint polled = std::min(count, 16);
  const auto watching = std::count_if(fds, fds + polled, [](const GPollFD& fd) { return fd.events != 0; });
  // No poll took place, so the results are cleared: check then sees no descriptor as ready instead
  // of reading uninitialised values.
  for (gint i = 0; i < polled; ++i) fds[i].revents = 0;
  if (g_main_context_check(context, priority, fds, polled)) g_main_context_dispatch(context);
  g_main_context_release(context);
  // Exactly one descriptor with events is the context's own wake-up descriptor. Two would mean a
  // socket is still watched, for example one whose request has already ended.
  return !ready && timeout == -1 && count <= 16 && watching == 1;
}

// Header names compare without regard to case, so the server stores them through this and the
// tests look them up through it. The cast is needed because `std::tolower` is undefined for
// negative `char` values.
std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// A minimal HTTP/1.1 server: keeps connections alive, reads requests with Content-Length bodies, records
// them, and answers (or misbehaves) as told.
class TestHttpServer {
 public:
  // `serve()` acts on the behaviour once a request is complete and recorded, so `requests()` also
  // counts those that get no answer.
  enum class Behaviour {
    Answer,             // answers every request with the status and body given
    Silent,             // reads requests and never answers
    ResetAfterRequest,  // reads a request, then resets the connection
    Trickle,            // answers with a body sent one byte per trickle interval
    AnswerThenClose,    // answers, then closes the connection
    AnswerThenReset,    // answers, then resets the connection
  };

  struct Request {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;
    int connection = 0;  // which accepted connection carried it, counting from 1
  };

  // The socket is already listening when the thread starts, so a client may connect as soon as the
  // constructor returns: the kernel queues the connection until `run()` accepts it. A failing step
  // throws.
  explicit TestHttpServer(Behaviour behaviour, int status = 200, std::string answerBody = "ok")
      : behaviour_(behaviour), status_(status), answerBody_(std::move(answerBody)) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) throw std::runtime_error("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port, so several servers can run at once; `getsockname`
    // below reads the choice back for `endpoint()`.
    address.sin_port = 0;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) throw std::runtime_error("bind");
    if (listen(listener_, 16) != 0) throw std::runtime_error("listen");
    socklen_t length = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // `run()` polls without a time limit, so the destructor needs a descriptor of its own to wake
    // it.
    if (pipe2(stopPipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    // Started last, since `run()` uses the listener and the pipe from its first pass.
    thread_ = std::thread([this] { run(); });
  }

  ~TestHttpServer() {
    const char byte = 0;
    // The byte makes the pipe readable and ends the poll in `run()`. The join must come before the
    // descriptors are closed, because the thread uses them until it returns. A trickled answer
    // under way is first sent to its end.
    static_cast<void>(write(stopPipe_[1], &byte, 1));
    thread_.join();
    close(stopPipe_[0]);
    close(stopPipe_[1]);
    close(listener_);
  }

  // Has no path; the request helpers append one.
  Url endpoint() const { return *Url::parse("http://127.0.0.1:" + std::to_string(port_)); }

  std::vector<Request> requests() const {
    // The server thread may append at the same time, so the caller gets a copy made under the
    // lock.
    std::lock_guard lock(mutex_);
    return requests_;
  }

  int connectionsAccepted() const {
    std::lock_guard lock(mutex_);
    return accepted_;
  }

 private:
  // `buffer` holds bytes received but not yet consumed, because one read may end in the middle of
  // a request or carry parts of two.
  struct Connection {
    int fd;
    int number;
    std::string buffer;
  };

  // One thread serves all connections in turn, so a trickled answer holds up the others until it
  // is finished.
  void run() {
    std::vector<Connection> connections;
    for (;;) {
      // Rebuilt on each pass: slots 0 and 1 are the stop pipe and the listener, and slot i from 2
      // on belongs to `connections[i - 2]`. The loop below relies on that mapping.
      std::vector<pollfd> fds{{stopPipe_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
      for (const Connection& c : connections) fds.push_back({c.fd, POLLIN, 0});
      if (poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents != 0) break;
      if (fds[1].revents & POLLIN) {
        const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
          // The lock is for `accepted_`, which the test thread reads. `connections` belongs to
          // this thread alone.
          std::lock_guard lock(mutex_);
          connections.push_back({fd, ++accepted_, {}});
        }
      }
      // A connection accepted just now sits at the end of `connections` but has no slot in `fds`,
      // so this bound leaves it for the next poll.
      for (size_t i = 2; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        Connection& connection = connections[i - 2];
        char chunk[65536];
        const ssize_t got = recv(connection.fd, chunk, sizeof chunk, 0);
        // Zero means the peer closed, a negative value that the read failed. The connection is
        // only marked here with -1: erasing it inside the loop would shift later ones away from
        // their slots.
        if (got <= 0 || !serve(connection, std::string_view(chunk, static_cast<size_t>(got)))) {
          close(connection.fd);
          connection.fd = -1;
        }
      }
      std::erase_if(connections, [](const Connection& c) { return c.fd < 0; });
    }
    for (const Connection& c : connections) close(c.fd);
  }

  // Takes what arrived on a connection; false when the connection is to be closed.
  bool serve(Connection& connection, std::string_view data) {
    // Complete requests are taken off the front one by one, and a partial one stays in the buffer
    // for the next call.
    connection.buffer.append(data);
    for (;;) {
      const size_t headEnd = connection.buffer.find("\r\n\r\n");
      if (headEnd == std::string::npos) return true;
      Request request = parseHead(connection.buffer.substr(0, headEnd));
      size_t bodyLength = 0;
      if (auto it = request.headers.find("content-length"); it != request.headers.end()) {
        bodyLength = std::stoul(it->second);
      }
      // The 4 is the blank line "\r\n\r\n" that `headEnd` points at. With a head of 100 bytes and
      // a body of 20, the request is complete once the buffer holds 124 bytes.
      if (connection.buffer.size() < headEnd + 4 + bodyLength) return true;
      request.body = connection.buffer.substr(headEnd + 4, bodyLength);
      request.connection = connection.number;
      connection.buffer.erase(0, headEnd + 4 + bodyLength);
      // Read before the request is moved into `requests_` below, after which its method can no
      // longer be relied on.
      const bool head = request.method == "HEAD";
      {
        // Recorded before any answer goes out, so a test that has seen the completion also finds
        // the request. The lock ends with this block, which keeps `requests()` from blocking while
        // an answer trickles.
        std::lock_guard lock(mutex_);
        requests_.push_back(std::move(request));
      }
      switch (behaviour_) {
        case Behaviour::Answer:
        case Behaviour::AnswerThenClose:
        case Behaviour::AnswerThenReset:
          // An answer to HEAD announces the length of the body but must not carry it; bytes sent
          // anyway would be taken for the start of the next answer on this connection.
          sendAll(connection.fd, "HTTP/1.1 " + std::to_string(status_) + " Test\r\nContent-Length: " +
                                     std::to_string(answerBody_.size()) + "\r\n\r\n" + (head ? "" : answerBody_));
          if (behaviour_ == Behaviour::AnswerThenReset) {
            // Lingering switched on with a time of zero makes the close in `run()` send a reset
            // instead of an orderly end.
            const linger resetOnClose{1, 0};
            setsockopt(connection.fd, SOL_SOCKET, SO_LINGER, &resetOnClose, sizeof resetOnClose);
          }
          if (behaviour_ != Behaviour::Answer) return false;
          break;
        // The connection stays open with nothing sent, so the client has only its own time-out to
        // end the request.
        case Behaviour::Silent:
          break;
        case Behaviour::ResetAfterRequest: {
          const linger resetOnClose{1, 0};
          setsockopt(connection.fd, SOL_SOCKET, SO_LINGER, &resetOnClose, sizeof resetOnClose);
          return false;
        }
        case Behaviour::Trickle:
          // The head goes out at once and always says 200; `status_` plays no part here.
          sendAll(connection.fd,
                  "HTTP/1.1 200 Test\r\nContent-Length: " + std::to_string(answerBody_.size()) + "\r\n\r\n");
          for (char c : answerBody_) {
            // The pause comes before each byte, so twelve bytes take about 1.2 s.
            std::this_thread::sleep_for(kTrickleInterval);
            sendAll(connection.fd, std::string(1, c));
          }
          break;
      }
    }
  }

  // Takes the head without its closing blank line, so the last header line has no line break after
  // it and is found by `npos`.
  static Request parseHead(const std::string& head) {
    Request request;
    size_t lineEnd = head.find("\r\n");
    const std::string requestLine = head.substr(0, lineEnd);
    const size_t firstSpace = requestLine.find(' ');
    const size_t secondSpace = requestLine.find(' ', firstSpace + 1);
    request.method = requestLine.substr(0, firstSpace);
    // In "POST /api/x HTTP/1.1" the spaces are at 4 and 11, so the target starts at 5 and is 11 -
    // 4 - 1 = 6 characters long.
    request.target = requestLine.substr(firstSpace + 1, secondSpace - firstSpace - 1);
    while (lineEnd != std::string::npos) {
      const size_t start = lineEnd + 2;
      // Moved on before the line is examined, so the `continue` below for a line without a colon
      // still makes progress.
      lineEnd = head.find("\r\n", start);
      const std::string line = head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
      const size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      // The blank after the colon is not part of the value. For "X-Empty:" the start equals the
      // line's length and `substr` gives an empty string, so an empty header is still recorded.
      size_t valueStart = colon + 1;
      while (valueStart < line.size() && line[valueStart] == ' ') ++valueStart;
      // If a name occurs twice, the later value replaces the earlier one.
      request.headers[lower(line.substr(0, colon))] = line.substr(valueStart);
    }
    return request;
  }

  static void sendAll(int fd, std::string_view data) {
    while (!data.empty()) {
      // `send` may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
      // connection the client has closed into an error; otherwise SIGPIPE would end the whole test
      // process.
      const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (sent <= 0) return;
      data.remove_prefix(static_cast<size_t>(sent));
    }
  }

 public:
  // Must stay well below the 300 ms time-out in TimeOutCountsIdleTimeNotTotalTime, which needs
  // each pause to count as activity in time.
  static constexpr auto kTrickleInterval = 100ms;

 private:
  // This and the next two members never change after construction, so the server thread reads them
  // without the lock.
  const Behaviour behaviour_;
  const int status_;
  const std::string answerBody_;
  int listener_ = -1;
  int stopPipe_[2] = {-1, -1};
  uint16_t port_ = 0;
  // Guards `requests_` and `accepted_`, which both threads use. It is mutable so that the const
  // getters can take it.
  mutable std::mutex mutex_;
  std::vector<Request> requests_;
  int accepted_ = 0;
  std::thread thread_;
};

// Records completions as the client delivers them. Declared before the client in each test so it
// outlives the client.
class Completions {
 public:
  struct Entry {
    int tag;
    HttpOutcome outcome;
    std::thread::id thread;
    Clock::time_point at;
  };

  HttpClient::Completion recorder(int tag) {
    // Captures `this`, so the recorder is valid only while this object lives. The entry keeps its
    // own copy of the outcome, with the thread and time at which the completion ran. There is no
    // lock: completions are expected on the thread that runs the main loop and reads the entries.
    return [this, tag](const HttpOutcome& outcome) {
      entries_.push_back({tag, outcome, std::this_thread::get_id(), Clock::now()});
    };
  }

  // Runs the main loop until that many completions have come.
  bool waitFor(size_t count) {
    // Stops at the count or above it, so a surplus completion does not hang the wait; tests that
    // care check the exact size afterwards.
    return runUntil([&] { return entries_.size() >= count; });
  }

  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;
};

// The default time-out is half of `kWaitBound`, so a request that stalls ends with the client's
// own error before the test gives up waiting.
HttpRequest linkRequest(const Url& endpoint, std::optional<std::string> body, std::chrono::milliseconds timeout = 5s) {
  return HttpRequest{.url = endpoint.appendingPathComponent("api").appendingPathComponent("protocol-handler"),
                     .method = "POST",
                     .headers = {{"Content-Type", "application/json"}},
                     .body = std::move(body),
                     .timeout = timeout};
}

// The client, which these tests need: a libcurl that cannot be set up fails the test binary at once.
std::unique_ptr<CurlHttpClient> makeCurlClient() {
  std::unique_ptr<CurlHttpClient> client = CurlHttpClient::create();
  if (!client) throw std::runtime_error("libcurl cannot be set up");
  return client;
}

// Sends one request and waits for its one completion.
HttpOutcome sendAndWait(HttpRequest request) {
  Completions completions;
  const std::unique_ptr<CurlHttpClient> owner = makeCurlClient();
  CurlHttpClient& client = *owner;
  client.send(std::move(request), completions.recorder(0));
  EXPECT_TRUE(completions.waitFor(1));
  const auto entries = completions.entries();
  return entries.empty() ? HttpOutcome{std::nullopt, "no completion"} : entries.front().outcome;
}

// One kind of request and how it must look on arrival.
struct RequestShapeCase {
  const char* name;
  const char* method;
  std::optional<std::string> body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> expectedContentLength;  // nullopt: no Content-Length header at all
};

// GoogleTest finds this by argument type and prints the case's name in place of the raw bytes of
// the struct.
void PrintTo(const RequestShapeCase& c, std::ostream* out) { *out << c.name; }

// Sets no time-out, so the default of `HttpRequest` applies.
HttpRequest shapedRequest(const RequestShapeCase& c, const Url& endpoint) {
  return HttpRequest{.url = endpoint.appendingPathComponent("api").appendingPathComponent("protocol-handler"),
                     .method = c.method,
                     .headers = c.headers,
                     .body = c.body};
}

void expectArrivedAsSent(const RequestShapeCase& c, const TestHttpServer::Request& received) {
  SCOPED_TRACE(c.name);
  EXPECT_EQ(received.method, c.method);
  EXPECT_EQ(received.target, "/api/protocol-handler");
  EXPECT_EQ(received.body, c.body.value_or(""));
  for (const auto& [name, value] : c.headers) {
    auto it = received.headers.find(lower(name));
    // In a void helper a failed ASSERT leaves only the helper, not the test that called it. It is
    // needed here because the next line dereferences `it`.
    ASSERT_NE(it, received.headers.end()) << name;
    EXPECT_EQ(it->second, value);
  }
  auto length = received.headers.find("content-length");
  // Comparing optionals keeps a missing header apart from one that says "0", the difference
  // between a GET and a POST without a body.
  EXPECT_EQ(length == received.headers.end() ? std::nullopt : std::optional(length->second), c.expectedContentLength);
  // libcurl can add "Expect: 100-continue" to a large body by itself, and this server never sends
  // the interim answer it asks for. Nor could the server read a chunked body, since it goes by
  // Content-Length.
  EXPECT_EQ(received.headers.count("expect"), 0u);
  EXPECT_EQ(received.headers.count("transfer-encoding"), 0u);
}

// The first body is 20 bytes: 7 for {"url":, 12 for the quoted link and 1 for the closing brace. A
// POST without a body must still announce 0, while GET, HEAD and DELETE without one announce
// nothing. The empty X-Empty value matters because libcurl drops a header written as a name and a
// colon with nothing after it.
const std::vector<RequestShapeCase> kRequestShapes = {
    {"PostJson", "POST", R"({"url":"pellix://x"})", {{"Content-Type", "application/json"}}, "20"},
    {"PostWithoutBody", "POST", std::nullopt, {{"Content-Type", "application/json"}}, "0"},
    {"GetWithoutBody", "GET", std::nullopt, {{"X-Probe", "1"}}, std::nullopt},
    {"PutWithBody", "PUT", "abc", {{"Content-Type", "text/plain"}}, "3"},
    {"Head", "HEAD", std::nullopt, {{"X-Probe", "2"}}, std::nullopt},
    {"DeleteWithoutBody", "DELETE", std::nullopt, {{"X-Empty", ""}}, std::nullopt},
};

class RequestShape : public testing::TestWithParam<RequestShapeCase> {};

TEST_P(RequestShape, ArrivesAsSent) {
  const RequestShapeCase& c = GetParam();
  TestHttpServer server(TestHttpServer::Behaviour::Answer);

  const HttpOutcome outcome = sendAndWait(shapedRequest(c, server.endpoint()));
  EXPECT_EQ(outcome.status, 200) << outcome.error;
  EXPECT_EQ(outcome.error, "");

  const auto requests = server.requests();
  // An ASSERT, because `front()` on an empty vector is undefined; it also catches a request sent
  // twice.
  ASSERT_EQ(requests.size(), 1u);
  expectArrivedAsSent(c, requests.front());
}

INSTANTIATE_TEST_SUITE_P(CurlHttpClient, RequestShape, testing::ValuesIn(kRequestShapes),
                         [](const auto& info) { return std::string(info.param.name); });

// The client reuses one curl handle: every shape follows every other through one client, and none takes
// anything (method, body, HEAD's missing body) from the request before it.
TEST(CurlHttpClient, NoRequestTakesTheShapeOfThePreviousOne) {
  TestHttpServer server(TestHttpServer::Behaviour::Answer);
  Completions completions;
  const std::unique_ptr<CurlHttpClient> owner = makeCurlClient();
  CurlHttpClient& client = *owner;
  std::vector<const RequestShapeCase*> sent;
  // Six shapes give 36 ordered pairs, each shape also following itself, so 72 requests go out.
  // `sent` notes the order, and its index links each request to its completion and to what the
  // server recorded.
  for (const RequestShapeCase& first : kRequestShapes) {
    for (const RequestShapeCase& second : kRequestShapes) {
      for (const RequestShapeCase* c : {&first, &second}) {
        client.send(shapedRequest(*c, server.endpoint()), completions.recorder(static_cast<int>(sent.size())));
        sent.push_back(c);
      }
    }
  }
  ASSERT_TRUE(completions.waitFor(sent.size()));

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(completions.entries()[i].outcome.status, 200) << completions.entries()[i].outcome.error;
    expectArrivedAsSent(*sent[i], requests[i]);
  }
  // The server keeps connections open under `Answer`, so a second connection would mean the client
  // dropped one between requests.
  EXPECT_EQ(server.connectionsAccepted(), 1);
}

struct LinkCase {
  const char* name;
  std::string link;
};

void PrintTo(const LinkCase& c, std::ostream* out) { *out << c.name; }

class LinkBody : public testing::TestWithParam<LinkCase> {};

TEST_P(LinkBody, DecodesToTheExactLink) {
  const std::string& link = GetParam().link;
  // The body comes from the project's own encoder, so the test covers the encoding and the
  // transport together.
  const auto body = NlohmannJsonEncoder().encode({{"url", link}});
  ASSERT_TRUE(body);
  TestHttpServer server(TestHttpServer::Behaviour::Answer);

  const HttpOutcome outcome = sendAndWait(linkRequest(server.endpoint(), body));
  EXPECT_EQ(outcome.status, 200) << outcome.error;

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests.front().headers.at("content-type"), "application/json");
  EXPECT_EQ(requests.front().headers.count("expect"), 0u);
  // Size first, then equality through EXPECT_TRUE: a mismatch in the one-mebibyte case would
  // otherwise print both bodies in full.
  ASSERT_EQ(requests.front().body.size(), body->size());
  EXPECT_TRUE(requests.front().body == *body);
  // With exceptions off, invalid JSON gives a discarded value, which the object check below
  // rejects.
  const auto decoded = nlohmann::json::parse(requests.front().body, nullptr, /*allow_exceptions=*/false);
  ASSERT_TRUE(decoded.is_object());
  ASSERT_EQ(decoded.size(), 1u);
  EXPECT_TRUE(decoded.at("url").get<std::string>() == link);
}

// The large link exceeds the server's 65,536-byte read, so its body arrives in many pieces that
// `serve()` must join. The last case mixes quotes, backslashes, control characters and UTF-8
// characters of two and four bytes, and its percent escapes must come through undecoded.
INSTANTIATE_TEST_SUITE_P(CurlHttpClient, LinkBody,
                         testing::Values(LinkCase{"Plain", "pellix://open/doc/42"},
                                         LinkCase{"OneMebibyte", "pellix://open?blob=" + std::string(1 << 20, 'a')},
                                         LinkCase{"NeedsEscaping", std::string("quorvane://x?q=\"a\\b\"&c=%22%5C%0A") +
                                                                       '\x01' + '\x1f' + "\t\n\r/" +
                                                                       "\xc3\xa9\xf0\x9f\x94\x97"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CurlHttpClient, ReportsTheServersErrorStatus) {
  TestHttpServer server(TestHttpServer::Behaviour::Answer, 500, "broken");
  const HttpOutcome outcome = sendAndWait(linkRequest(server.endpoint(), "{}"));
  // An answer from the server counts as an outcome even when it reports an error: the status is
  // set and the error text stays empty. The error text is for requests that got no answer.
  EXPECT_EQ(outcome.status, 500);
  EXPECT_EQ(outcome.error, "");
}

// A failed request yields one completion with an error and no status, and the next request still goes.
struct FailureCase {
  const char* name;
  std::optional<TestHttpServer::Behaviour> behaviour;  // nullopt: nothing listens on the port
};

void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

class FailedRequest : public testing::TestWithParam<FailureCase> {};

// Lets the kernel pick a port and then closes the socket without ever listening on it. A
// connection there is refused as long as no other program takes the port in the meantime.
uint16_t portNobodyListensOn() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

TEST_P(FailedRequest, CompletesOnceWithAnErrorAndTheNextRequestGoes) {
  // Empty in the "Refused" case. The server owns a thread and a mutex and cannot be moved, so it
  // is built in place with `emplace`.
  std::optional<TestHttpServer> failing;
  Url failingEndpoint = *Url::parse("http://127.0.0.1:" + std::to_string(portNobodyListensOn()));
  if (GetParam().behaviour) {
    failing.emplace(*GetParam().behaviour);
    failingEndpoint = failing->endpoint();
  }
  TestHttpServer healthy(TestHttpServer::Behaviour::Answer);
  Completions completions;
  const std::unique_ptr<CurlHttpClient> owner = makeCurlClient();
  CurlHttpClient& client = *owner;

  // The short time-out matters in the "NeverAnswers" case: the second request waits its turn, so
  // it can go only when this one has given up.
  client.send(linkRequest(failingEndpoint, "{}", 300ms), completions.recorder(0));
  client.send(linkRequest(healthy.endpoint(), "{}"), completions.recorder(1));
  EXPECT_TRUE(completions.entries().empty()) << "a completion ran inside send()";

  ASSERT_TRUE(completions.waitFor(2));
  const auto entries = completions.entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].tag, 0);
  EXPECT_EQ(entries[0].outcome.status, std::nullopt);
  EXPECT_NE(entries[0].outcome.error, "");
  EXPECT_EQ(entries[1].tag, 1);
  EXPECT_EQ(entries[1].outcome.status, 200) << entries[1].outcome.error;
  EXPECT_EQ(healthy.requests().size(), 1u);
  EXPECT_TRUE(mainContextIsQuiet()) << "a timer or socket watch is left with no request in flight";
}

// The cases fail at different stages: no connection at all, a connection broken after the request
// was read, and a request left without an answer.
INSTANTIATE_TEST_SUITE_P(CurlHttpClient, FailedRequest,
                         testing::Values(FailureCase{"Refused", std::nullopt},
                                         FailureCase{"Reset", TestHttpServer::Behaviour::ResetAfterRequest},
                                         FailureCase{"NeverAnswers", TestHttpServer::Behaviour::Silent}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CurlHttpClient, SilentServerFailsAfterTheIdleTimeOut) {
  constexpr auto kTimeout = 300ms;
  TestHttpServer server(TestHttpServer::Behaviour::Silent);
  Completions completions;
  const std::unique_ptr<CurlHttpClient> owner = makeCurlClient();
  CurlHttpClient& client = *owner;

  // Taken before `send()`, so the measured time cannot come out shorter than the wait itself.
  const auto sent = Clock::now();
  client.send(linkRequest(server.endpoint(), "{}", kTimeout), completions.recorder(0));
  ASSERT_TRUE(completions.waitFor(1));

  const auto entry = completions.entries().front();
  EXPECT_EQ(entry.outcome.status, std::nullopt);
  EXPECT_NE(entry.outcome.error.find("timed out"), std::string::npos) << entry.outcome.error;
  // The request did arrive, so the time-out came from waiting for the answer, and the client did
  // not try a second time.
  EXPECT_EQ(server.requests().size(), 1u);
  // Loose bounds: not before the interval, and not several seconds late as curl's low-speed limit would be.
  EXPECT_GE(entry.at - sent, kTimeout);
  EXPECT_LT(entry.at - sent, 3 * kTimeout);
}

TEST(CurlHttpClient, TimeOutCountsIdleTimeNotTotalTime) {
  // Twelve bytes one per 100 ms: the answer takes four times the time-out, but never idles that long.
  TestHttpServer server(TestHttpServer::Behaviour::Trickle, 200, std::string(12, 'x'));
  const HttpOutcome outcome = sendAndWait(linkRequest(server.endpoint(), "{}", 300ms));
  EXPECT_EQ(outcome.status, 200) << outcome.error;
}

// Sets variables for the life of the guard and puts the old values back afterwards.
class EnvironmentGuard {
 public:
  void set(const char* name, const char* value) {
    // The old value must be saved before the change. Use a name once per guard: values go back in
    // the order they were saved, so a second change would leave the first new value in place.
    remember(name);
    setenv(name, value, 1);
  }
  void unset(const char* name) {
    remember(name);
    unsetenv(name);
  }
  ~EnvironmentGuard() {
    for (const auto& [name, value] : saved_) {
      // No value means the variable did not exist, which is not the same as being empty, so it is
      // removed again.
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

 private:
  void remember(const char* name) {
    const char* old = getenv(name);
    // Copied into a string, because a later `setenv` may invalidate the pointer that `getenv`
    // returned.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(CurlHttpClient, IgnoresProxyVariables) {
  TestHttpServer server(TestHttpServer::Behaviour::Answer);
  EnvironmentGuard environment;
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    environment.set(name, "http://127.0.0.1:9");
  }
  environment.unset("no_proxy");
  environment.unset("NO_PROXY");

  // A plain curl handle does take the proxy, so the variables are in effect for this process.
  {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    CURL* plain = curl_easy_init();
    const std::string url = server.endpoint().absoluteString() + "/control";
    curl_easy_setopt(plain, CURLOPT_URL, url.c_str());
    curl_easy_setopt(plain, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(plain, CURLOPT_TIMEOUT_MS, 5000L);
    // Discards the body, which libcurl would otherwise write to standard output. The unary plus
    // turns the lambda into a plain function pointer, needed because `curl_easy_setopt` takes
    // variable arguments and would not convert it.
    curl_easy_setopt(
        plain, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t count, void*) { return size * count; });
    // The server is up, so a failed connection shows that the handle went to the proxy address;
    // the empty request list below confirms it.
    EXPECT_EQ(curl_easy_perform(plain), CURLE_COULDNT_CONNECT);
    curl_easy_cleanup(plain);
    ASSERT_EQ(server.requests().size(), 0u);
  }

  const HttpOutcome outcome = sendAndWait(linkRequest(server.endpoint(), R"({"url":"pellix://token=secret"})"));
  EXPECT_EQ(outcome.status, 200) << outcome.error;
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  // A request through an HTTP proxy would name the full URL here; the bare path shows a direct
  // one.
  EXPECT_EQ(requests.front().target, "/api/protocol-handler");
}

TEST(CurlHttpClient, RequestsSentTogetherGoInOrderOverOneConnection) {
  constexpr int kCount = 8;
  // Each answer has 100,000 bytes, which the client must read to the end before the connection can
  // carry the next request.
  TestHttpServer server(TestHttpServer::Behaviour::Answer, 200, std::string(100'000, 'r'));
  Completions completions;
  const std::unique_ptr<CurlHttpClient> owner = makeCurlClient();
  CurlHttpClient& client = *owner;

  for (int i = 0; i < kCount; ++i) {
    // The body is the request's number, so the order of arrival at the server can be checked apart
    // from the order of completion.
    client.send(linkRequest(server.endpoint(), std::to_string(i)), completions.recorder(i));
  }
  ASSERT_TRUE(completions.waitFor(kCount));

  const auto entries = completions.entries();
  const auto requests = server.requests();
  ASSERT_EQ(entries.size(), size_t{kCount});
  ASSERT_EQ(requests.size(), size_t{kCount});
  for (int i = 0; i < kCount; ++i) {
    EXPECT_EQ(entries[i].tag, i);
    EXPECT_EQ(entries[i].outcome.status, 200) << entries[i].outcome.error;
    EXPECT_EQ(entries[i].thread, entries[0].thread);
    EXPECT_EQ(requests[i].body, std::to_string(i));
  }
  // On the thread that iterates the main loop, here the test's.
  EXPECT_EQ(entries[0].thread, std::this_thread::get_id());
  EXPECT_EQ(server.connectionsAccepted(), 1);
  EXPECT_TRUE(mainContextIsQuiet()) << "a timer or socket watch is left with no request in flight";
}

// The server ends the kept-alive connection while no request is in flight (as servers do after their
// keep-alive time-out): the client's main loop keeps sleeping, and the next request connects anew.
class IdleConnectionEnds : public testing::TestWithParam<TestHttpServer::Behaviour> {};

TEST_P(IdleConnectionEnds, WakesNothingAndTheNextRequestReconnects) {
  TestHttpServer server(GetParam());
  Completions completions;
  const std::unique_ptr<CurlHttpClient> owner = makeCurlClient();
  CurlHttpClient& client = *owner;
  client.send(linkRequest(server.endpoint(), "0"), completions.recorder(0));
  ASSERT_TRUE(completions.waitFor(1));

  // A main loop with a 50 ms tick: about 6 iterations in 300 ms; a socket that keeps waking it would
  // spin it thousands of times.
  const guint tick = g_timeout_add(
      50, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  int iterations = 0;
  for (const auto until = Clock::now() + 300ms; Clock::now() < until; ++iterations) {
    // Blocks until something is due. Without the tick, a client that rightly stays quiet would
    // leave this call sleeping for good.
    g_main_context_iteration(nullptr, TRUE);
  }
  // Must go before the next check, which would count the tick as a timer left behind.
  g_source_remove(tick);
  EXPECT_LT(iterations, 50);
  EXPECT_TRUE(mainContextIsQuiet());

  client.send(linkRequest(server.endpoint(), "1"), completions.recorder(1));
  ASSERT_TRUE(completions.waitFor(2));
  EXPECT_EQ(completions.entries()[1].outcome.status, 200) << completions.entries()[1].outcome.error;
  // One connection for each request: the client noticed that the kept one had ended and did not
  // report that as a failure of the second request.
  EXPECT_EQ(server.connectionsAccepted(), 2);
  EXPECT_TRUE(mainContextIsQuiet());
}

INSTANTIATE_TEST_SUITE_P(CurlHttpClient, IdleConnectionEnds,
                         testing::Values(TestHttpServer::Behaviour::AnswerThenClose,
                                         TestHttpServer::Behaviour::AnswerThenReset),
                         [](const auto& info) {
                           return std::string(info.param == TestHttpServer::Behaviour::AnswerThenClose ? "Close"
                                                                                                       : "Reset");
                         });

// The shell's pattern and its edges: a completion sends the next request, and the last one destroys the
// client from inside its own completion.
TEST(CurlHttpClient, CompletionMaySendAgainOrDestroyTheClient) {
  TestHttpServer server(TestHttpServer::Behaviour::Answer);
  auto client = makeCurlClient();
  std::vector<std::pair<int, std::optional<int>>> outcomes;
  // True only while `client->send()` is on the stack. A completion that finds it set was called
  // from inside the send, and `ranInsideSend` remembers that.
  bool insideSend = false;
  bool ranInsideSend = false;
  // A `std::function`, because the body calls itself by name through the completion. The tag is
  // captured by value since the parameter is gone by the time the completion runs; the rest are
  // locals that outlive the client.
  std::function<void(int)> sendLink = [&](int tag) {
    insideSend = true;
    client->send(linkRequest(server.endpoint(), std::to_string(tag)), [&, tag](const HttpOutcome& outcome) {
      ranInsideSend = ranInsideSend || insideSend;
      outcomes.emplace_back(tag, outcome.status);
      if (tag < 2) {
        sendLink(tag + 1);
      } else {
        // Destroys the client while its own code is still further up the stack, so the client must
        // not touch its members once this completion returns.
        client.reset();
      }
    });
    insideSend = false;
  };
  sendLink(0);

  ASSERT_TRUE(runUntil([&] { return client == nullptr; }));
  EXPECT_FALSE(ranInsideSend);
  // Request 0 completes and sends 1, 1 completes and sends 2, and 2 destroys the client, so
  // exactly three outcomes are recorded in that order.
  const std::vector<std::pair<int, std::optional<int>>> expected{{0, 200}, {1, 200}, {2, 200}};
  EXPECT_EQ(outcomes, expected);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(requests[i].body, std::to_string(i));
  EXPECT_EQ(server.connectionsAccepted(), 1);
  EXPECT_TRUE(mainContextIsQuiet()) << "the destroyed client left something on the main loop";
}

TEST(CurlHttpClient, DestroyingWithARequestInFlightReturnsPromptlyWithoutCompletions) {
  TestHttpServer server(TestHttpServer::Behaviour::Silent);
  Completions completions;
  auto client = makeCurlClient();
  client->send(linkRequest(server.endpoint(), "{}", 60s), completions.recorder(0));
  client->send(linkRequest(server.endpoint(), "{}", 60s), completions.recorder(1));
  // Waits until the server has read the first request, so that one is truly in flight while the
  // second is still waiting for its turn.
  ASSERT_TRUE(runUntil([&] { return server.requests().size() >= 1; }));

  const auto start = Clock::now();
  client.reset();
  // Well under the request's one-minute time-out.
  EXPECT_LT(Clock::now() - start, 2s);
  // Nothing of the client is left on the main loop to run a completion or call into freed memory.
  EXPECT_TRUE(mainContextIsQuiet());
  // The condition never holds, so this simply runs the main loop for 100 ms to give a stray
  // completion the chance to show itself.
  runUntil([] { return false; }, 100ms);
  EXPECT_TRUE(completions.entries().empty());
  // The second request was dropped with the client and never reached the server.
  EXPECT_EQ(server.requests().size(), 1u);
}

// The shell's client when the HTTP module cannot be loaded (it is not beside this test program): every
// request fails with the load error, in order, from the main loop like the module's client.
TEST(LazyHttpClient, WithoutTheModuleCompletesEachRequestLaterWithTheLoadError) {
  const auto folder = std::filesystem::read_symlink("/proc/self/exe").parent_path();
  // With the module present the client could load it, and the load error expected below would not
  // occur.
  if (std::filesystem::exists(folder / "libpellix-http-curl.so")) GTEST_SKIP() << "the module is here";
  Completions completions;
  // Declared before the client, which is given a reference to it, so that it is destroyed after
  // the client.
  LinuxErrorLog errors;
  LazyHttpClient client(errors);
  const Url endpoint = *Url::parse("http://127.0.0.1:" + std::to_string(portNobodyListensOn()));
  client.send(linkRequest(endpoint, "0"), completions.recorder(0));
  client.send(linkRequest(endpoint, "1"), completions.recorder(1));
  EXPECT_TRUE(completions.entries().empty()) << "a completion ran inside send()";

  ASSERT_TRUE(completions.waitFor(2));
  const auto& entries = completions.entries();
  ASSERT_EQ(entries.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(entries[i].tag, i);
    EXPECT_EQ(entries[i].outcome.status, std::nullopt);
    // `rfind` with position 0 tries only the start of the text, so this checks the prefix and
    // leaves the loader's own message open. It also tells this failure from a refused connection
    // to the unused port.
    EXPECT_EQ(entries[i].outcome.error.rfind("cannot load the HTTP client: ", 0), 0u) << entries[i].outcome.error;
  }
  EXPECT_TRUE(mainContextIsQuiet());
}

}  // namespace
}  // namespace pellix::host::linux_host
