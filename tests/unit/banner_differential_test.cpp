// The shell's reading of the server's output held against the plain reference model: random outputs made
// of banners, near-banners, line-end mixes and ill-formed UTF-8, cut into random reads.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/reference_banner.h"
#include "tests/support/shell_fixture.h"

namespace pellix::testing {
namespace {

namespace ref = reference;
using namespace std::string_literals;

// A small deterministic generator, so a seed names the same output with every standard library.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {  // splitmix64
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
  std::size_t between(std::size_t low, std::size_t high) { return low + below(high - low + 1); }
  bool chance(std::size_t percent) { return below(100) < percent; }
  template <typename T>
  const T& pick(const std::vector<T>& items) {
    return items[below(items.size())];
  }

 private:
  std::uint64_t state_;
};

const std::string kPrefix(ref::kBannerPrefix);

std::string validPortText(Random& r) {
  const std::vector<unsigned> edges = {1, 9, 10, 80, 443, 8080, 9999, 10000, 65534, 65535};
  const unsigned value = r.chance(40) ? r.pick(edges) : static_cast<unsigned>(r.between(1, 65535));
  std::string text = r.chance(20) ? "+" : "";
  if (r.chance(25)) text += std::string(r.chance(10) ? r.between(10, 40) : r.between(1, 4), '0');
  return text + std::to_string(value);
}

std::string invalidPortText(Random& r) {
  // Zero, signs, values out of range (the last three would give 80 if the value wrapped at 16, 32 or 64
  // bits), other characters around the digits, digits of other scripts and ill-formed stand-ins for digits.
  // clang-format off
  static const std::vector<std::string> texts = {
      "0", "00", "+0", "-0", "-00", "-000", "-80", "-1", "+-80", "-+0", "++80", "+", "-", "", "65536", "65540",
      "70000", "99999", "655350", "0065536", "99999999999999999999", "65616", "4294967376", "18446744073709551696",
      " 80", "80 ", "\t80", "80\t", "80\r", "8 0", "80/", "80/app", "0x50", "1e3", "80a", "a80", "80.0", "80\0"s,
      "\xef\xbb\xbf"s + "80", "80\xef\xbf\xbd", "80\xcc\x81", "\xef\xbc\x98\xef\xbc\x90", "\xd9\xa8\xd9\xa0",
      "\xc0\xb8\xc0\xb0"};
  // clang-format on
  return r.pick(texts);
}

// The prefix with one flaw: a byte changed, dropped or doubled, its case changed, something before it,
// or an ASCII byte written as an overlong (ill-formed) sequence.
std::string nearPrefix(Random& r) {
  std::string p = kPrefix;
  const std::size_t at = r.below(p.size());
  switch (r.below(8)) {
    case 0:
      p[at] = static_cast<char>(r.below(256));
      break;
    case 1:
      p[at] = static_cast<char>(p[at] ^ 0x20);
      break;
    case 2:
      p.erase(at, 1);
      break;
    case 3:
      p.resize(at);
      break;
    case 4:
      p.insert(at, 1, p[at]);
      break;
    case 5: {
      const auto c = static_cast<unsigned char>(p[at]);
      p.replace(at, 1, {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))});
      break;
    }
    case 6:
      p.insert(0, r.pick(std::vector<std::string>{" ", "\r", "\t", "\0"s, "\xef\xbb\xbf", "x"}));
      break;
    default:
      p = kPrefix + kPrefix;
      break;
  }
  return p;
}

std::string illFormedUtf8(Random& r) {
  // Stray and impossible bytes, overlong forms (also of line feed, carriage return and colon), surrogates,
  // values above U+10FFFF and sequences cut short, some of them right before a line end.
  // clang-format off
  static const std::vector<std::string> sequences = {
      "\x80", "\xbf", "\xc0", "\xc2", "\xdf", "\xfe", "\xff", "\xc1\x81", "\xf5\x80\x80\x80", "\xf8\x88\x80\x80\x80",
      "\xc0\xaf", "\xe0\x80\x80", "\xe0\x9f\xbf", "\xf0\x80\x80\x80", "\xf0\x8f\xbf\xbf", "\xc0\x8a", "\xe0\x80\x8a",
      "\xf0\x80\x80\x8a", "\xc0\x8d", "\xc0\xba", "\xed\xa0\x80", "\xed\xbf\xbf", "\xed\xa0", "\xf4\x90\x80\x80",
      "\xe2\x82", "\xf0\x9f\x98", "\xf4\x8f\xbf", "\xe2\x82\n", "\xf0\x9f\x98\r\n", "\xc3\n"};
  // clang-format on
  return r.pick(sequences);
}

std::string wellFormedOther(Random& r) {
  // é, €, an emoji, a byte-order mark, NEL and LINE SEPARATOR (neither ends a line), a combining accent, NUL.
  // clang-format off
  static const std::vector<std::string> texts = {
      "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xef\xbb\xbf", "\xc2\x85", "\xe2\x80\xa8", "\xcc\x81",
              "\0"s};
  // clang-format on
  return r.pick(texts);
}

std::string lineEndMix(Random& r) {
  static const std::vector<std::string> parts = {"\n", "\r", "\r\n", "\n\r", "\r\r\n", "\n\n", "a", " "};
  std::string s;
  for (std::size_t n = r.between(1, 8); n > 0; --n) s += r.pick(parts);
  return s;
}

std::string printable(Random& r, std::size_t length) {
  std::string s(length, ' ');
  for (char& c : s) c = static_cast<char>(r.between(0x20, 0x7e));
  return s;
}

std::string randomBytes(Random& r) {
  std::string s(r.between(1, 16), '\0');
  for (char& c : s) c = static_cast<char>(r.below(256));
  return s;
}

// One piece of output. Most end with a line feed; some do not, so they join the next piece.
std::string piece(Random& r) {
  switch (r.below(16)) {
    case 0:
    case 1:
      return kPrefix + validPortText(r) + "\n";
    case 2:
    case 3:
      return kPrefix + invalidPortText(r) + "\n";
    case 4:
    case 5:
      return nearPrefix(r) + validPortText(r) + "\n";
    case 6:
      return kPrefix + validPortText(r) + r.pick(std::vector<std::string>{"\r\n", "\r", "", "\n\r"});
    case 7:
      return kPrefix.substr(0, r.below(kPrefix.size() + 1));  // joins what follows
    case 8:
      return r.pick(std::vector<std::string>{"+", "-", "0", "00", "80", "65535", "65536", "\n", "\r"});
    case 9:
      return lineEndMix(r);
    case 10:
      return illFormedUtf8(r);
    case 11:
      return wellFormedOther(r);
    case 12:
      return printable(r, r.chance(10) ? r.between(1000, 6000) : r.between(0, 100)) + (r.chance(70) ? "\n" : "");
    case 13:
      return randomBytes(r);
    case 14:
      return r.pick(std::vector<std::string>{"GET /api/status 200 3ms\n", "listening\n", "Quorvane Desktop\n",
                                             "warn: slow start\r\n", "progress 10%\rprogress 20%\r"});
    default:
      return "\n";
  }
}

std::string randomOutput(Random& r) {
  std::string output;
  for (std::size_t n = r.between(1, 14); n > 0; --n) output += piece(r);
  return output;
}

// Cuts the output into non-empty reads: whole, single bytes (about ten bytes when the output is long),
// random sizes, or right after each carriage return so that CR LF falls across a border.
std::vector<std::string> randomChunks(Random& r, const std::string& output) {
  std::vector<std::string> chunks;
  if (output.empty()) return chunks;
  const std::size_t mode = r.below(4);
  if (mode == 0) return {output};
  std::size_t start = 0;
  for (std::size_t i = 0; i < output.size(); ++i) {
    bool cut = false;
    if (mode == 1) cut = output.size() <= 400 || r.chance(10);
    if (mode == 2) cut = r.chance(output.size() > 2000 ? 1 : 5);
    if (mode == 3) cut = output[i] == '\r' || r.chance(1);
    if (cut) {
      chunks.push_back(output.substr(start, i + 1 - start));
      start = i + 1;
    }
  }
  if (start < output.size()) chunks.push_back(output.substr(start));
  return chunks;
}

// What the shell must do for one read, after the reference's answer for it.
host::sim::EventLog expectedEvents(const std::optional<std::uint16_t>& port, bool linkWaiting) {
  if (!port) return {};
  const std::string endpoint = "http://127.0.0.1:" + std::to_string(*port);
  return {"console Pellix listening on " + endpoint,
          linkWaiting ? "POST " + endpoint + "/api/protocol-handler" : "open " + endpoint};
}

std::string escaped(const std::string& bytes) {
  static const char* const kHex = "0123456789abcdef";
  std::string s;
  for (const char ch : bytes.substr(0, 600)) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\n') {
      s += "\\n";
    } else if (c == '\r') {
      s += "\\r";
    } else if (c >= 0x20 && c < 0x7f && c != '\\') {
      s += ch;
    } else {
      s += {'\\', 'x', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return bytes.size() > 600 ? s + "... (" + std::to_string(bytes.size()) + " bytes)" : s;
}

TEST(BannerDifferentialTest, ShellAgreesWithTheReferenceOnRandomOutputsCutIntoRandomReads) {
  constexpr std::uint64_t kFirstSeed = 1;
  constexpr std::uint64_t kOutputs = 3000;
  std::size_t accepted = 0;
  std::size_t acceptedAfterTheFirstRead = 0;
  std::size_t failures = 0;
  for (std::uint64_t seed = kFirstSeed; seed < kFirstSeed + kOutputs && failures < 5; ++seed) {
    Random r(seed);
    const std::string output = randomOutput(r);
    const std::vector<std::string> chunks = randomChunks(r, output);
    for (const bool linkWaiting : {false, true}) {
      host::sim::SimHost sim;
      auto app = std::make_shared<PellixApp>(sim.host());
      sim.application.setDelegate(app);
      sim.application.finishLaunching();
      if (linkWaiting) sim.application.openUrls({"pellix://waiting"});
      sim.scheduler.runUntilIdle();
      sim.takeEvents();

      reference::Readiness model;
      for (std::size_t i = 0; i < chunks.size(); ++i) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(chunks[i].data());
        const std::optional<std::uint16_t> port = model.readOutput(bytes, chunks[i].size());
        if (port && !linkWaiting) {
          ++accepted;
          if (i > 0) ++acceptedAfterTheFirstRead;
        }
        sim.child().writeOutput(chunks[i]);
        sim.scheduler.runUntilIdle();
        const host::sim::EventLog actual = sim.takeEvents();
        if (actual != expectedEvents(port, linkWaiting)) {
          ++failures;
          std::string reads;
          for (const std::string& chunk : chunks) reads += "  [" + escaped(chunk) + "]\n";
          ADD_FAILURE() << "seed " << seed << (linkWaiting ? ", a link waiting" : ", no link waiting") << ", read " << i
                        << " of " << chunks.size() << ": shell did\n  " << ::testing::PrintToString(actual)
                        << "\nreference expects\n  " << ::testing::PrintToString(expectedEvents(port, linkWaiting))
                        << "\nreads:\n"
                        << reads;
          break;
        }
      }
    }
  }
  // The outputs must exercise both answers, or agreement would prove little.
  EXPECT_GT(accepted, kOutputs / 5);
  EXPECT_LT(accepted, kOutputs * 4 / 5);
  EXPECT_GT(acceptedAfterTheFirstRead, kOutputs / 10);
}

// The reference decoder against the examples of replacement by maximal subparts.
TEST(BannerDifferentialTest, ReferenceDecoderReplacesEachMaximalSubpart) {
  constexpr char32_t R = ref::kReplacementCharacter;
  const struct {
    std::string bytes;
    std::u32string text;
  } cases[] = {
      {"\x61\xf1\x80\x80\xe1\x80\xc2\x62\x80\x63\x80\xbf\x64", {U'a', R, R, R, U'b', R, U'c', R, R, U'd'}},
      {"\xc0\xaf\xe0\x80\xbf\xf0\x81\x82\x41", {R, R, R, R, R, R, R, R, U'A'}},     // overlong
      {"\xed\xa0\x80\xed\xbf\xbf\xed\xaf\x41", {R, R, R, R, R, R, R, R, U'A'}},     // surrogates
      {"\xf4\x91\x92\x93\xff\x41\x80\xbf\x42", {R, R, R, R, R, U'A', R, R, U'B'}},  // too large
      {"\xe1\x80\xe2\xf0\x91\x92\xf1\xbf\x41", {R, R, R, R, U'A'}},                 // truncated
      {"\xe2\x82\n\xf0\x9f\x98\r", {R, U'\n', R, U'\r'}},                           // ASCII never swallowed
      {std::string("\xef\xbb\xbf\x00\xc2\x85\xf4\x8f\xbf\xbf", 10), {0xFEFF, 0, 0x85, 0x10FFFF}},  // kept as they are
      {"\xe2\x82\xac\xf0\x9f\x98\x80\xed\x9f\xbf\xee\x80\x80", {0x20AC, 0x1F600, 0xD7FF, 0xE000}},
  };
  for (const auto& c : cases) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(c.bytes.data());
    EXPECT_TRUE(ref::decodeUtf8(bytes, c.bytes.size()) == c.text) << escaped(c.bytes);
  }
}

}  // namespace
}  // namespace pellix::testing
