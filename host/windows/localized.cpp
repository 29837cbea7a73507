// `localized` on Windows: the catalogue of the user's display language (GetUserDefaultUILanguage), from the
// table the build makes of the same catalogues as on Linux.
#include "host/localized.h"

#include <windows.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/shared/catalogue_choice.h"
#include "host/windows/catalogue_table.h"
#include "host/windows/user_language.h"

namespace pellix::host {

namespace windows_host {

namespace {

// The user's display language as a BCP 47 tag ("de-DE"), or empty.
std::string userLanguageTag() {
  const LCID locale = MAKELCID(GetUserDefaultUILanguage(), SORT_DEFAULT);
  std::array<wchar_t, LOCALE_NAME_MAX_LENGTH> name{};
  const int length = LCIDToLocaleName(locale, name.data(), static_cast<int>(name.size()), 0);
  std::string tag;
  // The length counts the final null; a tag is ASCII.
  for (const wchar_t c : std::wstring_view(name.data(), length > 0 ? static_cast<std::size_t>(length - 1) : 0)) {
    tag += static_cast<char>(c < 0x80 ? c : '?');
  }
  return tag;
}

const Catalogue* findUserCatalogue() {
  const std::vector<std::string> preferred = {userLanguageTag()};
  std::vector<std::string_view> names;
  names.reserve(kCatalogueCount);
  for (std::size_t i = 0; i < kCatalogueCount; ++i) names.emplace_back(kCatalogues[i].language);
  const std::optional<std::size_t> chosen = chooseCatalogue(preferred, names);
  return chosen ? &kCatalogues[*chosen] : nullptr;
}

const Catalogue* userCatalogue() {
  // Chosen once: the language does not change while Pellix runs.
  static const Catalogue* const catalogue = findUserCatalogue();
  return catalogue;
}

}  // namespace

std::string userCatalogueLanguage() {
  const Catalogue* catalogue = userCatalogue();
  return catalogue != nullptr ? catalogue->language : "";
}

}  // namespace windows_host

const char* localized(const char* english) { return windows_host::lookUp(windows_host::userCatalogue(), english); }

const char* localizedPlural(const char* english, const char* englishPlural, unsigned long count) {
  return windows_host::lookUpPlural(windows_host::userCatalogue(), english, englishPlural, count);
}

}  // namespace pellix::host
