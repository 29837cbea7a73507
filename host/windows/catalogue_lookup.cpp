// Look-ups in the table the build makes of the translation catalogues. Plain C++ (no Windows call), so that
// the unit tests check them on every platform against the same generated table.
#include <algorithm>
#include <cstring>

#include "host/windows/catalogue_table.h"

namespace pellix::host::windows_host {

namespace {

const CatalogueEntry* findEntry(const Catalogue& catalogue, const char* english) {
  const CatalogueEntry* end = catalogue.entries + catalogue.count;
  const CatalogueEntry* found = std::lower_bound(
      catalogue.entries, end, english,
      [](const CatalogueEntry& entry, const char* key) { return std::strcmp(entry.english, key) < 0; });
  return found != end && std::strcmp(found->english, english) == 0 ? found : nullptr;
}

}  // namespace

const char* lookUp(const Catalogue* catalogue, const char* english) {
  const CatalogueEntry* entry = catalogue != nullptr ? findEntry(*catalogue, english) : nullptr;
  return entry != nullptr ? entry->translation : english;
}

const char* lookUpPlural(const Catalogue* catalogue, const char* english, const char* englishPlural,
                         unsigned long count) {
  const CatalogueEntry* entry = catalogue != nullptr ? findEntry(*catalogue, english) : nullptr;
  if (entry == nullptr) return count == 1 ? english : englishPlural;
  // As gettext does, a rule that names a form the catalogue lacks gets the first.
  std::size_t form = catalogue->pluralForm(count);
  if (form >= catalogue->pluralCount) form = 0;
  // The table's generator gave every text with plural forms exactly pluralCount of them, each ended by a NUL.
  const char* text = entry->translation;
  for (; form > 0; --form) text += std::strlen(text) + 1;
  return text;
}

}  // namespace pellix::host::windows_host
