/*
 * Replaces the "%s" markers of a pattern with the given values, left to right in a single pass
 * that never rescans inserted text, so a value holding "%s" comes out unchanged.
 */
#include <string>
#include <string_view>

#include "host/localized.h"

namespace pellix::host {

std::string fillIn(std::string_view pattern, std::initializer_list<std::string_view> values) {
  std::string result;
  result.reserve(pattern.size());
  const auto* value = values.begin();
  for (std::size_t at = 0; at < pattern.size();) {
    const std::size_t marker = pattern.find("%s", at);
    // Markers left over stay in the text; values left over are dropped.
    if (marker == std::string_view::npos || value == values.end()) {
      result.append(pattern.substr(at));
      break;
    }
    result.append(pattern.substr(at, marker - at)).append(*value++);
    at = marker + 2;
  }
  return result;
}

}  // namespace pellix::host
