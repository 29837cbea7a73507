// The platform-neutral pieces of the texts a person reads: access keys of a menu, values filled into a
// (translated) text, and the catalogue a platform's language tags choose.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/localized.h"
#include "host/shared/access_keys.h"
#include "host/shared/catalogue_choice.h"

namespace pellix {
namespace {

host::MenuItem item(std::string title, std::string key) {
  return host::MenuItem{false, std::move(title), std::move(key), host::MenuAction::kNone, {}};
}

// Each menu with the titles as GTK marks them ('_' before the access key).
TEST(AccessKeysTest, KeyEquivalentFirstThenTheFirstFreeLetter) {
  struct Case {
    const char* what;
    std::vector<host::MenuItem> items;
    std::vector<std::string> marked;
  };
  const std::vector<Case> cases = {
      {"English: the key equivalents",
       {item("Open Pellix", "o"), host::MenuItem::makeSeparator(), item("Quit Pellix", "q")},
       {"_Open Pellix", "", "_Quit Pellix"}},
      {"a key equivalent later in the title", {item("Reopen", "o")}, {"Re_open"}},
      {"no key equivalent in the title: the first free letter",
       {item("Pellix öffnen", "o"), item("Pellix beenden", "q")},
       {"_Pellix öffnen", "P_ellix beenden"}},
      {"an upper-case letter matches its key equivalent", {item("Quitter Pellix", "q")}, {"_Quitter Pellix"}},
      {"a letter taken by an earlier item is skipped",
       {item("Abrir Pellix", "o"), item("Apri", "q")},
       {"_Abrir Pellix", "A_pri"}},
      {"letters beyond ASCII are never keys",
       {item("打开 Pellix", "o"), item("退出 Pellix", "q")},
       {"打开 _Pellix", "退出 P_ellix"}},
      {"no free letter: no key", {item("開く", "o")}, {"開く"}},
      {"a marker in the title is doubled", {item("a_b", "b")}, {"a___b"}},
  };
  for (const Case& c : cases) {
    const std::vector<std::size_t> positions = host::accessKeyPositions(c.items);
    ASSERT_EQ(positions.size(), c.items.size()) << c.what;
    for (std::size_t i = 0; i < c.items.size(); ++i) {
      const std::string marked = c.items[i].separator ? "" : host::markAccessKey(c.items[i].title, positions[i], '_');
      EXPECT_EQ(marked, c.marked[i]) << c.what << ", item " << i;
    }
  }
}

TEST(FillInTest, ValuesTakeThePlacesOfTheMarkersInOrder) {
  struct Case {
    const char* pattern;
    std::vector<std::string> values;
    std::string filled;
  };
  const std::vector<Case> cases = {
      {"Download and reinstall Pellix from %s.",
       {"https://pellix.app/download"},
       "Download and reinstall Pellix from https://pellix.app/download."},
      {"'%s' is not a Pellix link (only %s URLs are)",
       {"x:y", "pellix://"},
       "'x:y' is not a Pellix link (only pellix:// URLs are)"},
      {"%s 不接受链接", {"--open"}, "--open 不接受链接"},
      // A value is never read as a pattern.
      {"%s or %s", {"%s", "b"}, "%s or b"},
      {"%s and %s", {"only one"}, "only one and %s"},
      {"no marker", {"unused"}, "no marker"},
      {"%", {}, "%"},
  };
  for (const Case& c : cases) {
    std::string filled;
    if (c.values.empty()) filled = host::fillIn(c.pattern, {});
    if (c.values.size() == 1) filled = host::fillIn(c.pattern, {c.values[0]});
    if (c.values.size() == 2) filled = host::fillIn(c.pattern, {c.values[0], c.values[1]});
    EXPECT_EQ(filled, c.filled) << c.pattern;
  }
}

TEST(CatalogueChoiceTest, TheFirstPreferredLanguageWithACatalogue) {
  const std::vector<std::string_view> catalogues = {"de", "es", "fr", "it", "ja", "pl", "pt_BR", "zh_CN"};
  struct Case {
    std::vector<std::string> preferred;
    const char* chosen;  // nullptr: English
  };
  const std::vector<Case> cases = {
      {{"de-DE"}, "de"},
      {{"de"}, "de"},
      {{"de-AT"}, "de"},
      {{"DE-de"}, "de"},
      {{"pt-BR"}, "pt_BR"},
      {{"pt_BR"}, "pt_BR"},
      // A region's variant is not given to another region, nor to the language alone.
      {{"pt-PT"}, nullptr},
      {{"pt"}, nullptr},
      {{"zh-CN"}, "zh_CN"},
      {{"zh-Hans-CN"}, "zh_CN"},
      {{"zh-TW"}, nullptr},
      {{"zh-Hant-TW"}, nullptr},
      {{"en-US"}, nullptr},
      {{"nl-NL", "fr-CA", "de-DE"}, "fr"},
      {{""}, nullptr},
      {{"-"}, nullptr},
      {{}, nullptr},
  };
  for (const Case& c : cases) {
    const std::optional<std::size_t> chosen = host::chooseCatalogue(c.preferred, catalogues);
    const std::string expected = c.chosen != nullptr ? c.chosen : "English";
    EXPECT_EQ(chosen ? std::string(catalogues[*chosen]) : "English", expected)
        << (c.preferred.empty() ? "(none)" : c.preferred.front());
  }
}

}  // namespace
}  // namespace pellix
