// curl_post_loop ENDPOINT TAG COUNT: the baseline of the link forwarding figure. Posts COUNT links
// "pellix://bench/TAG/<i>/<COUNT>" as {"url": ...} to ENDPOINT/api/protocol-handler, one after the other,
// with one easy handle (one kept-alive connection): the plainest libcurl client there is. The server
// measures the time between the first and the last link, as it does for the shell. With --peak-rss first,
// it writes "vmhwm <bytes>" (its own peak RSS, from /proc/self/status) to standard output at the end.
#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

namespace {

size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

}  // namespace

long long peakRss() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atoll(line.c_str() + 6) * 1024;
  }
  return -1;
}

int main(int argc, char** argv) {
  const bool reportPeak = argc > 1 && std::strcmp(argv[1], "--peak-rss") == 0;
  if (reportPeak) {
    ++argv;
    --argc;
  }
  if (argc != 4) {
    std::fprintf(stderr, "usage: curl_post_loop [--peak-rss] ENDPOINT TAG COUNT\n");
    return 2;
  }
  const std::string url = std::string(argv[1]) + "/api/protocol-handler";
  const std::string tag = argv[2];
  const int count = std::atoi(argv[3]);

  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* easy = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_POST, 1L);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, discard);
  int failures = 0;
  for (int i = 0; i < count; ++i) {
    const std::string link = "pellix://bench/" + tag + "/" + std::to_string(i) + "/" + std::to_string(count);
    const std::string body = nlohmann::json{{"url", link}}.dump();
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
    long status = 0;
    if (curl_easy_perform(easy) == CURLE_OK) curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) ++failures;
  }
  if (reportPeak) std::printf("vmhwm %lld\n", peakRss());
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);
  curl_global_cleanup();
  if (failures != 0) std::fprintf(stderr, "curl_post_loop: %d of %d requests failed\n", failures, count);
  return failures == 0 ? 0 : 1;
}
