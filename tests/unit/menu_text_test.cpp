// The platform-neutral pieces of the texts a person reads: access keys of a menu, values filled into a
// (translated) text, the catalogue a platform's language tags choose, and the look-ups in the table the build
// makes of the catalogues for Windows (each language's plural forms by its own rule).
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/localized.h"
#include "host/shared/access_keys.h"
#include "host/shared/catalogue_choice.h"
#include "host/windows/catalogue_table.h"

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

const host::windows_host::Catalogue* catalogueOf(std::string_view language) {
  for (std::size_t i = 0; i < host::windows_host::kCatalogueCount; ++i) {
    if (host::windows_host::kCatalogues[i].language == language) return &host::windows_host::kCatalogues[i];
  }
  return nullptr;
}

TEST(CatalogueTableTest, EachLanguageTakesTheFormItsRuleGivesTheCount) {
  constexpr const char* kOne = "Pellix cannot take %s link now: at most %s may wait";
  constexpr const char* kMany = "Pellix cannot take %s links now: at most %s may wait";
  struct Case {
    const char* language;  // "" : no catalogue, English
    unsigned long count;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"", 1, kOne},
      {"", 0, kMany},
      {"", 2, kMany},
      {"de", 1, "Pellix kann %s Link jetzt nicht annehmen: höchstens %s dürfen warten"},
      {"de", 0, "Pellix kann %s Links jetzt nicht annehmen: höchstens %s dürfen warten"},
      {"de", 10001, "Pellix kann %s Links jetzt nicht annehmen: höchstens %s dürfen warten"},
      // French takes the singular for none too.
      {"fr", 0, "Pellix ne peut pas prendre %s lien maintenant : au plus %s peuvent attendre"},
      {"fr", 2, "Pellix ne peut pas prendre %s liens maintenant : au plus %s peuvent attendre"},
      // Polish: one; 2-4 after any tens but the teens; every other count.
      {"pl", 1, "%s link to dla Pellix teraz za dużo: czekać może najwyżej %s"},
      {"pl", 2, "%s linki to dla Pellix teraz za dużo: czekać może najwyżej %s"},
      {"pl", 4, "%s linki to dla Pellix teraz za dużo: czekać może najwyżej %s"},
      {"pl", 10002, "%s linki to dla Pellix teraz za dużo: czekać może najwyżej %s"},
      {"pl", 5, "%s linków to dla Pellix teraz za dużo: czekać może najwyżej %s"},
      {"pl", 12, "%s linków to dla Pellix teraz za dużo: czekać może najwyżej %s"},
      {"pl", 10001, "%s linków to dla Pellix teraz za dużo: czekać może najwyżej %s"},
      {"pl", 10114, "%s linków to dla Pellix teraz za dużo: czekać może najwyżej %s"},
      {"pl", 0, "%s linków to dla Pellix teraz za dużo: czekać może najwyżej %s"},
      // Japanese has one form for every count.
      {"ja", 1, "Pellix は現在 %s 個のリンクを受け付けられません: 待機できるのは最大 %s 個です"},
      {"ja", 10002, "Pellix は現在 %s 個のリンクを受け付けられません: 待機できるのは最大 %s 個です"},
  };
  for (const Case& c : cases) {
    const host::windows_host::Catalogue* catalogue = catalogueOf(c.language);
    ASSERT_TRUE(*c.language == '\0' || catalogue != nullptr) << c.language;
    EXPECT_STREQ(host::windows_host::lookUpPlural(catalogue, kOne, kMany, c.count), c.text)
        << c.language << " " << c.count;
  }
  // A text without plural forms, and one no catalogue has.
  EXPECT_STREQ(host::windows_host::lookUp(catalogueOf("de"), "Quit Pellix"), "Pellix beenden");
  EXPECT_STREQ(host::windows_host::lookUp(catalogueOf("de"), "not a text of Pellix"), "not a text of Pellix");
  EXPECT_STREQ(host::windows_host::lookUpPlural(catalogueOf("pl"), "a %s thing", "%s things", 5), "%s things");
}

}  // namespace
}  // namespace pellix
