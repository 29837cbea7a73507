// Takes the place of `node` in the bundles of the whole-process benchmarks (bench/system_bench.py), so
// that the figure shows the shell and not Node.js. What it does is chosen by PELLIX_BENCH_MODE:
//
//   spawned       writes "spawned <CLOCK_MONOTONIC ns>" to standard error as the first thing it does,
//                 then, after a fixed amount of computation (PELLIX_BENCH_WORK rounds, default none),
//                 "banner <ns>" and the readiness banner, and waits for the end of its input. The
//                 computation stands for a server's start: its wall time shows how much the shell's
//                 own start slows a server that starts beside it.
//   drain-after   writes the banner, "waiting" to standard error, waits for SIGUSR1, then writes
//                 PELLIX_BENCH_BYTES bytes (default 1 GiB) as lines of 64 bytes.
//   drain-before  writes "waiting", waits for SIGUSR1, writes PELLIX_BENCH_BYTES bytes with no line feed,
//                 then a line feed and the banner.
//
// The drain modes report "wrote <bytes> <start ns> <end ns>" on standard error (from the first write to
// the return of the last) and then wait for the end of their input. Standard error is the shell's,
// which the harness reads.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

namespace {

constexpr char kBanner[] = "Quorvane Desktop running successfully on http://127.0.0.1:9\n";

long long monotonicNs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1'000'000'000LL + now.tv_nsec;
}

bool writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t written = write(fd, data, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    data += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

void waitForInputEnd() {
  char buffer[256];
  for (;;) {
    const ssize_t count = read(STDIN_FILENO, buffer, sizeof buffer);
    if (count == 0 || (count < 0 && errno != EINTR)) return;
  }
}

void waitForGo() {
  sigset_t go;
  sigemptyset(&go);
  sigaddset(&go, SIGUSR1);
  sigprocmask(SIG_BLOCK, &go, nullptr);
  std::fprintf(stderr, "waiting\n");
  int signal = 0;
  sigwait(&go, &signal);
}

int drain(bool lineFeeds, bool bannerFirst) {
  const char* bytesText = std::getenv("PELLIX_BENCH_BYTES");
  const long long total = bytesText != nullptr ? std::atoll(bytesText) : (1LL << 30);
  if (bannerFirst && !writeAll(STDOUT_FILENO, kBanner, sizeof kBanner - 1)) return 1;
  waitForGo();

  std::vector<char> block(1 << 18, 'x');
  if (lineFeeds) {
    for (size_t i = 63; i < block.size(); i += 64) block[i] = '\n';
  }
  const long long start = monotonicNs();
  for (long long left = total; left > 0;) {
    const size_t size = left < static_cast<long long>(block.size()) ? static_cast<size_t>(left) : block.size();
    if (!writeAll(STDOUT_FILENO, block.data(), size)) return 1;
    left -= static_cast<long long>(size);
  }
  if (!bannerFirst) {
    if (!writeAll(STDOUT_FILENO, "\n", 1) || !writeAll(STDOUT_FILENO, kBanner, sizeof kBanner - 1)) return 1;
  }
  const long long end = monotonicNs();
  std::fprintf(stderr, "wrote %lld %lld %lld\n", total, start, end);
  waitForInputEnd();
  return 0;
}

}  // namespace

int main() {
  const long long started = monotonicNs();
  const char* mode = std::getenv("PELLIX_BENCH_MODE");
  if (mode == nullptr) mode = "";
  if (std::strcmp(mode, "spawned") == 0) {
    std::fprintf(stderr, "spawned %lld\n", started);
    const char* workText = std::getenv("PELLIX_BENCH_WORK");
    const long long rounds = workText != nullptr ? std::atoll(workText) : 0;
    volatile unsigned long long state = 88172645463325252ULL;
    for (long long i = 0; i < rounds; ++i) {  // xorshift: work that the compiler cannot drop
      unsigned long long x = state;
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      state = x;
    }
    std::fprintf(stderr, "banner %lld\n", monotonicNs());
    if (!writeAll(STDOUT_FILENO, kBanner, sizeof kBanner - 1)) return 1;
    waitForInputEnd();
    return 0;
  }
  if (std::strcmp(mode, "drain-after") == 0) return drain(true, true);
  if (std::strcmp(mode, "drain-before") == 0) return drain(false, false);
  std::fprintf(stderr, "stand_in_server: unknown PELLIX_BENCH_MODE '%s'\n", mode);
  return 2;
}
