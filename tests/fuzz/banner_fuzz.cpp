// Fuzz target: the banner scanner against the plain reference model of reading the server's output.
//
// Input: the first byte gives the number n (0 to 15) of cut bytes that follow; the rest is the output.
// The output is cut into reads whose sizes are the cut bytes plus one, taken in turn; with no cut bytes
// it is one read. Every read must give the same answer from both, up to the first accepted banner.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "supervisor/banner_scanner.h"
#include "tests/support/reference_banner.h"

namespace {

void report(const char* what, const std::optional<std::uint16_t>& port) {
  if (port) {
    std::fprintf(stderr, "%s: port %u\n", what, static_cast<unsigned>(*port));
  } else {
    std::fprintf(stderr, "%s: no banner\n", what);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t cutCount = data[0] % 16;
  if (size < 1 + cutCount) return 0;
  const std::uint8_t* const cuts = data + 1;
  const std::uint8_t* const output = cuts + cutCount;
  const std::size_t outputSize = size - 1 - cutCount;

  pellix::BannerScanner scanner;
  pellix::testing::reference::Readiness model;
  std::size_t offset = 0;
  for (std::size_t read = 0; offset < outputSize; ++read) {
    std::size_t length = outputSize - offset;
    if (cutCount > 0 && length > cuts[read % cutCount] + 1u) length = cuts[read % cutCount] + 1u;
    const std::optional<std::uint16_t> got = scanner.scan(output + offset, length);
    const std::optional<std::uint16_t> want = model.readOutput(output + offset, length);
    if (got != want) {
      std::fprintf(stderr, "banner scanner and reference disagree on read %zu (bytes %zu to %zu)\n", read, offset,
                   offset + length);
      report("scanner", got);
      report("reference", want);
      std::abort();
    }
    if (got) break;
    offset += length;
  }
  return 0;
}
