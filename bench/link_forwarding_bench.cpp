// Forwards links one at a time through CurlHttpClient, the way the shell does (the next request goes
// out once the previous one has completed on the main thread, which runs the GLib main loop), and
// compares the mean time per link with a plain libcurl keep-alive POST loop against the same local server.
// Exits with status 1 when the ratio misses its goal.
//
//   link_forwarding_bench [links for each loop, default 10000] [links per block, default 500]
#include <curl/curl.h>
#include <fcntl.h>
#include <glib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/json/json_encoder.h"
#include "host/linux/curl_http_client.h"

extern char** environ;

namespace {

// The shell's way may cost at most this much of the plain loop's time per link.
constexpr double kGoal = 1.3;

using namespace pellix::host;
using Clock = std::chrono::steady_clock;

// The Node.js server as a child process; it ends when its standard input closes.
class LinkServer {
 public:
  LinkServer() {
    int toChild[2];
    int fromChild[2];
    if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) fail("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], STDOUT_FILENO);
    char node[] = PELLIX_NODE;
    char script[] = PELLIX_LINK_SERVER_SCRIPT;
    char* argv[] = {node, script, nullptr};
    if (posix_spawn(&pid_, node, &actions, nullptr, argv, environ) != 0) fail("spawn node");
    posix_spawn_file_actions_destroy(&actions);
    close(toChild[0]);
    close(fromChild[1]);
    stdin_ = toChild[1];

    stdout_ = fromChild[0];
    port_ = readLine();
    if (port_.empty()) fail("the server printed no port");
  }

  ~LinkServer() {
    if (stdin_ >= 0) stop();
  }

  // Ends the server and returns how many connections it accepted.
  int stop() {
    close(stdin_);
    stdin_ = -1;
    const std::string connections = readLine();
    close(stdout_);
    int status = 0;
    waitpid(pid_, &status, 0);
    return std::atoi(connections.c_str());
  }

  Url endpoint() const { return *Url::parse("http://127.0.0.1:" + port_); }

  static void fail(const char* what) {
    std::fprintf(stderr, "link_forwarding_bench: %s\n", what);
    std::exit(1);
  }

 private:
  std::string readLine() {
    std::string line;
    char c;
    while (read(stdout_, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string port_;
};

std::string linkText(int i) { return "pellix://open/document/" + std::to_string(i) + "?token=abcdef0123456789"; }

// The shell's path: build the request as the core does, send it, and iterate the main loop (the client's
// sockets and timers are on it) until the completion has run before sending the next.
class ClientLoop {
 public:
  explicit ClientLoop(const Url& endpoint)
      : target_(endpoint.appendingPathComponent("api").appendingPathComponent("protocol-handler")) {}

  int run(int links) {
    int failures = 0;
    for (int i = 0; i < links; ++i) {
      HttpRequest request{.url = target_,
                          .method = "POST",
                          .headers = {{"Content-Type", "application/json"}},
                          .body = encoder_.encode({{"url", linkText(i)}}),
                          .timeout = std::chrono::seconds(20)};
      std::optional<HttpOutcome> outcome;
      client_->send(std::move(request), [&outcome](const HttpOutcome& result) { outcome = result; });
      while (!outcome) g_main_context_iteration(nullptr, TRUE);
      if (outcome->status != 200) ++failures;
    }
    return failures;
  }

 private:
  const Url target_;
  NlohmannJsonEncoder encoder_;
  std::unique_ptr<linux_host::CurlHttpClient> client_ = linux_host::CurlHttpClient::create();
};

size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

// The baseline: one easy handle, curl_easy_perform in a loop on the calling thread.
class PlainCurlLoop {
 public:
  explicit PlainCurlLoop(const Url& endpoint) : easy_(curl_easy_init()) {
    url_ = endpoint.appendingPathComponent("api").appendingPathComponent("protocol-handler").absoluteString();
    headers_ = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(easy_, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_PROXY, "");
    curl_easy_setopt(easy_, CURLOPT_POST, 1L);
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, discard);
  }
  ~PlainCurlLoop() {
    curl_easy_cleanup(easy_);
    curl_slist_free_all(headers_);
  }

  int run(int links) {
    int failures = 0;
    for (int i = 0; i < links; ++i) {
      const auto body = encoder_.encode({{"url", linkText(i)}});
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, body->c_str());
      long status = 0;
      if (curl_easy_perform(easy_) == CURLE_OK) curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
      if (status != 200) ++failures;
    }
    return failures;
  }

 private:
  CURL* easy_;
  curl_slist* headers_ = nullptr;
  std::string url_;
  NlohmannJsonEncoder encoder_;
};

struct Times {
  double wallMicroseconds = 0;
  double cpuMicroseconds = 0;  // of this whole process
};

double cpuNow() {
  timespec now;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return now.tv_sec * 1e6 + now.tv_nsec / 1e3;
}

template <typename Loop>
Times timeLinks(Loop& loop, int links) {
  const auto start = Clock::now();
  const double cpuStart = cpuNow();
  const int failures = loop.run(links);
  const double cpu = cpuNow() - cpuStart;
  const std::chrono::duration<double, std::micro> wall = Clock::now() - start;
  if (failures != 0) {
    std::fprintf(stderr, "link_forwarding_bench: %d of %d requests failed\n", failures, links);
    std::exit(1);
  }
  return Times{wall.count(), cpu};
}

// What a client on a worker thread would pay per link on top of the HTTP exchange: one request to a thread
// that waits on a condition variable and one completion back, with no HTTP at all.
double handOffRoundTripMicroseconds(int rounds) {
  std::mutex mutex;
  std::condition_variable changed;
  int turn = 0;  // 1: the worker's turn, 0: the caller's
  std::thread worker([&] {
    for (int i = 0; i < rounds; ++i) {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return turn == 1; });
      turn = 0;
      lock.unlock();
      changed.notify_all();
    }
  });
  const auto start = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    {
      std::lock_guard lock(mutex);
      turn = 1;
    }
    changed.notify_all();
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return turn == 0; });
  }
  const std::chrono::duration<double, std::micro> elapsed = Clock::now() - start;
  worker.join();
  return elapsed.count() / rounds;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int links = argc > 1 ? std::atoi(argv[1]) : 10'000;
  const int block = argc > 2 ? std::atoi(argv[2]) : 500;
  if (links <= 0 || block <= 0) LinkServer::fail("usage: link_forwarding_bench [links] [block]");

  signal(SIGPIPE, SIG_IGN);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  bool met = false;
  {
    LinkServer server;
    ClientLoop client(server.endpoint());
    PlainCurlLoop plain(server.endpoint());

    // The server's first requests are slow (its code warms up); neither side should pay for that.
    timeLinks(client, 1000);
    timeLinks(plain, 1000);

    // Blocks of each loop take turns, so a change in the machine's load hits both alike.
    Times clientTotal;
    Times plainTotal;
    std::vector<double> blockRatios;
    for (int done = 0; done < links; done += block) {
      const int count = std::min(block, links - done);
      const Times c = timeLinks(client, count);
      const Times p = timeLinks(plain, count);
      clientTotal.wallMicroseconds += c.wallMicroseconds;
      clientTotal.cpuMicroseconds += c.cpuMicroseconds;
      plainTotal.wallMicroseconds += p.wallMicroseconds;
      plainTotal.cpuMicroseconds += p.cpuMicroseconds;
      blockRatios.push_back(c.wallMicroseconds / p.wallMicroseconds);
    }

    std::printf("%d links each, one at a time, in alternating blocks of %d:\n", links, block);
    std::printf("  CurlHttpClient  %6.1f us/link  (CPU %5.1f us/link)\n", clientTotal.wallMicroseconds / links,
                clientTotal.cpuMicroseconds / links);
    std::printf("  plain libcurl   %6.1f us/link  (CPU %5.1f us/link)\n", plainTotal.wallMicroseconds / links,
                plainTotal.cpuMicroseconds / links);
    const double ratio = clientTotal.wallMicroseconds / plainTotal.wallMicroseconds;
    met = ratio <= kGoal;
    std::printf("  ratio           %6.2f  (median over blocks %.2f; goal <= %.1f)%s\n", ratio, median(blockRatios),
                kGoal, met ? "" : "  MISSED");
    std::printf("  hand-off        %6.1f us  (to a waiting thread and back without HTTP, for comparison)\n",
                handOffRoundTripMicroseconds(links));
    // One kept-alive connection for each loop; more means a loop reconnected and measured the wrong thing.
    std::printf("  connections     %d (expected 2)\n", server.stop());
  }
  curl_global_cleanup();
  return met ? 0 : 1;
}
