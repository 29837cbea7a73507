#pragma once

// The translation catalogues as data of the program, generated at build time from po/ (Windows has no
// gettext): for each language, its translations sorted by the bytes of the English text.

#include <cstddef>

namespace pellix::host::windows_host {

struct CatalogueEntry {
  const char* english;
  const char* translation;  // UTF-8
};

struct Catalogue {
  const char* language;  // as gettext names it: "de", "pt_BR"
  const CatalogueEntry* entries;
  std::size_t count;
};

extern const Catalogue kCatalogues[];
extern const std::size_t kCatalogueCount;

}  // namespace pellix::host::windows_host
