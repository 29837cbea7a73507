// Throughput of the banner scanner on 1 GiB of server output, fed in 64 KiB reads as the pipe delivers
// it, beside memchr looking for the line feeds in the same bytes. The goal is at least half of memchr's
// rate for output as servers write it; the program exits with status 1 when a kind misses its goal. One 64 KiB buffer
// is made per kind of output and fed again and again until 1 GiB has passed.
//
// It also shows that the scanner's memory does not depend on the output: its size is fixed (no member
// that can grow) and scanning allocates nothing; the "allocs" counter counts every operator new made
// while the scanner reads the 1 GiB.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include "supervisor/banner_scanner.h"

namespace {
std::atomic<std::size_t> allocationCount{0};
}

// Kept out of line: inlined into their callers, GCC would pair malloc with delete expressions and warn.
[[gnu::noinline]] void* operator new(std::size_t size) {
  allocationCount.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using pellix::BannerScanner;

static_assert(std::is_trivially_copyable_v<BannerScanner> && std::is_trivially_destructible_v<BannerScanner>,
              "the scanner holds no buffer, only counters");

constexpr std::size_t kReadSize = 64 * 1024;
constexpr std::size_t kTotal = std::size_t{1} << 30;
constexpr std::size_t kReads = kTotal / kReadSize;

using Buffer = std::vector<std::uint8_t>;

Buffer fill(const std::string& pattern) {
  Buffer b(kReadSize);
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(pattern[i % pattern.size()]);
  return b;
}

// A progress display that redraws with carriage returns and never writes a line feed.
const Buffer& endlessLine() {
  static const Buffer b = fill("building assets 42% [==========>          ] 1234/2900 files, eta 12s\r");
  return b;
}

// Log lines of 80 bytes (79 and a line feed), none of them a banner. 64 KiB is not a multiple of 80, so
// lines run across the reads.
const Buffer& shortLines() {
  static const Buffer b = [] {
    std::string text;
    for (int i = 0; text.size() < kReadSize; ++i) {
      char line[96];
      std::snprintf(line, sizeof line, "2024-05-01T12:00:%02d.%03dZ info GET /api/items/%05d 200 %4.1fms req=%08x",
                    i % 60, i % 1000, i % 100000, (i % 97) / 10.0, static_cast<unsigned>(i * 2654435761u));
      std::string s(line);
      s.resize(79, ' ');
      text += s + "\n";
    }
    text.resize(kReadSize);
    return Buffer(text.begin(), text.end());
  }();
  return b;
}

// The worst case: every line is the prefix and a port but no banner, so the scanner must compare all of
// the prefix (73 % of the line) and read the digits before it can skip the rest, where memchr only looks
// for the line feed. A compare of the prefix in one go costs about as much as the search for the line
// feed, so about half of memchr's rate is the most it can reach; its goal is lower, and still catches a
// compare byte by byte (about 0.06).
constexpr double kWorstCaseGoal = 0.35;
const Buffer& bannerLikeLines() {
  static const Buffer b = fill(std::string(BannerScanner::kPrefix) + "8080 (already taken)\n");
  return b;
}

void Scanner(benchmark::State& state, const Buffer* buffer) {
  BannerScanner scanner;
  std::size_t found = 0;
  const std::size_t allocationsBefore = allocationCount.load();
  for (auto _ : state) {
    for (std::size_t i = 0; i < kReads; ++i) {
      const std::optional<std::uint16_t> port = scanner.scan(buffer->data(), buffer->size());
      found += port.has_value();
      benchmark::DoNotOptimize(port);
    }
  }
  const std::size_t allocations = allocationCount.load() - allocationsBefore;
  if (found != 0) state.SkipWithError("a banner was found in output that has none");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
  state.counters["scanner_bytes"] = sizeof(BannerScanner);
  state.counters["allocs"] = static_cast<double>(allocations);
}

void Memchr(benchmark::State& state, const Buffer* buffer) {
  const std::uint8_t* const begin = buffer->data();
  const std::uint8_t* const end = begin + buffer->size();
  for (auto _ : state) {
    std::size_t lineFeeds = 0;
    for (std::size_t i = 0; i < kReads; ++i) {
      const std::uint8_t* p = begin;
      while (const void* lf = std::memchr(p, '\n', static_cast<std::size_t>(end - p))) {
        ++lineFeeds;
        p = static_cast<const std::uint8_t*>(lf) + 1;
      }
    }
    benchmark::DoNotOptimize(lineFeeds);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
}

BENCHMARK_CAPTURE(Scanner, endless_line, &endlessLine())->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Memchr, endless_line, &endlessLine())->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Scanner, short_lines, &shortLines())->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Memchr, short_lines, &shortLines())->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Scanner, banner_like_lines, &bannerLikeLines())->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Memchr, banner_like_lines, &bannerLikeLines())->Unit(benchmark::kMillisecond);

// The console report, followed by the scanner's rate as a share of memchr's for each kind of output.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Colours only on a terminal: a custom reporter does not see --benchmark_color.
  RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) != 0 ? OO_ColorTabular : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      const std::string name = run.benchmark_name();
      const std::size_t slash = name.find('/');
      const auto rate = run.counters.find("bytes_per_second");
      if (slash == std::string::npos || rate == run.counters.end()) continue;
      const std::string kind = name.substr(slash + 1, name.find('/', slash + 1) - slash - 1);
      Rates& r = rates_[kind];
      (name.compare(0, slash, "Scanner") == 0 ? r.scanner : r.memchr).push_back(rate->second.value);
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nscanner rate / memchr rate, sizeof(BannerScanner) = %zu bytes\n", sizeof(BannerScanner));
    for (const auto& [kind, r] : rates_) {
      if (r.scanner.empty() || r.memchr.empty()) continue;
      const double ratio = mean(r.scanner) / mean(r.memchr);
      const double goal = kind == "banner_like_lines" ? kWorstCaseGoal : kGoal;
      const bool met = ratio >= goal;
      missed_ = missed_ || !met;
      std::printf("  %-20s %.2f  (goal >= %.2f)%s\n", kind.c_str(), ratio, goal, met ? "" : "  MISSED");
    }
  }

  bool missed() const { return missed_; }

 private:
  struct Rates {
    std::vector<double> scanner;
    std::vector<double> memchr;
  };
  static double mean(const std::vector<double>& v) {
    double sum = 0;
    for (double x : v) sum += x;
    return sum / static_cast<double>(v.size());
  }
  static constexpr double kGoal = 0.5;
  std::map<std::string, Rates> rates_;
  bool missed_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return reporter.missed() ? 1 : 0;
}
