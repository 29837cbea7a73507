#pragma once

// The translation catalogues as data of the program, generated at build time from po/ (Windows has no
// gettext): for each language, its translations sorted by the bytes of the English text.

#include <cstddef>

namespace pellix::host::windows_host {

struct CatalogueEntry {
  const char* english;
  // UTF-8. A text with plural forms holds each of them in turn, each ended by a NUL byte.
  const char* translation;
};

struct Catalogue {
  const char* language;  // as gettext names it: "de", "pt_BR"
  const CatalogueEntry* entries;
  std::size_t count;
  std::size_t pluralCount;                     // the forms of each text with plural forms
  std::size_t (*pluralForm)(unsigned long n);  // the form for a count: below pluralCount for a sound rule
};

extern const Catalogue kCatalogues[];
extern const std::size_t kCatalogueCount;

// `english` in `catalogue`, or `english` itself when the catalogue lacks it (or there is none).
const char* lookUp(const Catalogue* catalogue, const char* english);

// The form for `count` of the text `english`/`englishPlural` in `catalogue`; without a translation, English's
// form: `english` for one, `englishPlural` for any other count.
const char* lookUpPlural(const Catalogue* catalogue, const char* english, const char* englishPlural,
                         unsigned long count);

}  // namespace pellix::host::windows_host
