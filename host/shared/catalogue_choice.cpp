/*
 * Matches language tags to catalogue names, ignoring ASCII case and the difference between '-' and
 * '_'. Each tag is tried with its region and then as a bare language before the next tag is looked
 * at, so "de-AT" ahead of "fr" picks "de" even where "fr" exists. The result is an index into the
 * caller's list.
 */
#include "host/shared/catalogue_choice.h"

namespace pellix::host {

namespace {

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// "pt-BR", "pt_BR" and "PT-br" are one name.
bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const char x = a[i] == '-' ? '_' : lowerAscii(a[i]);
    const char y = b[i] == '-' ? '_' : lowerAscii(b[i]);
    if (x != y) return false;
  }
  return true;
}

std::optional<std::size_t> find(std::string_view name, std::span<const std::string_view> catalogues) {
  for (std::size_t i = 0; i < catalogues.size(); ++i) {
    if (sameName(name, catalogues[i])) return i;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::size_t> chooseCatalogue(std::span<const std::string> preferred,
                                           std::span<const std::string_view> catalogues) {
  for (const std::string& tag : preferred) {
    const std::string_view name(tag);
    const std::size_t first = name.find_first_of("-_");
    if (first != std::string_view::npos) {
      // Language and region: "zh-CN"; a script between them ("zh-Hans-CN") is passed over.
      const std::size_t second = name.find_first_of("-_", first + 1);
      // In "zh-Hans-CN" the separators are at 2 and 7, so the region is "CN" and the name tried is
      // "zh_CN".
      const std::string_view region = name.substr(second == std::string_view::npos ? first + 1 : second + 1);
      const std::string withRegion = std::string(name.substr(0, first)) + "_" + std::string(region);
      if (const std::optional<std::size_t> found = find(withRegion, catalogues)) return found;
    }
    // Without a separator `first` is npos and this takes the whole tag.
    if (const std::optional<std::size_t> found = find(name.substr(0, first), catalogues)) return found;
  }
  return std::nullopt;
}

}  // namespace pellix::host
