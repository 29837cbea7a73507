/*
 * Gives menu titles distinct access keys and writes a title with its key marked. Items are served
 * in list order against one set of letters already taken, so an earlier item wins a contested
 * letter and reordering a menu can move its keys. Offsets from the first function are the
 * positions that the second takes; npos marks nothing.
 */
#include "host/shared/access_keys.h"

#include <set>

namespace pellix::host {

namespace {

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool isKeyCharacter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

std::vector<std::size_t> accessKeyPositions(const std::vector<MenuItem>& items) {
  std::vector<std::size_t> positions(items.size(), std::string::npos);
  std::set<char> taken;
  const auto find = [&](const std::string& title, auto wanted) {
    // Bytes of a multi-byte UTF-8 character are never ASCII, so a byte-wise search never splits one.
    for (std::size_t i = 0; i < title.size(); ++i) {
      const char key = lowerAscii(title[i]);
      if (isKeyCharacter(key) && !taken.contains(key) && wanted(key)) return i;
    }
    return std::string::npos;
  };
  for (std::size_t item = 0; item < items.size(); ++item) {
    const MenuItem& entry = items[item];
    if (entry.separator) continue;
    std::size_t position = std::string::npos;
    if (entry.keyEquivalent.size() == 1) {
      const char equivalent = lowerAscii(entry.keyEquivalent[0]);
      position = find(entry.title, [equivalent](char key) { return key == equivalent; });
    }
    // Also reached when an earlier item took the equivalent: after "Open" has 'o', "Options" gets
    // 'p' at offset 1.
    if (position == std::string::npos) position = find(entry.title, [](char /*key*/) { return true; });
    if (position == std::string::npos) continue;
    taken.insert(lowerAscii(entry.title[position]));
    positions[item] = position;
  }
  return positions;
}

std::string markAccessKey(std::string_view title, std::size_t position, char marker) {
  std::string marked;
  marked.reserve(title.size() + 2);
  for (std::size_t i = 0; i < title.size(); ++i) {
    if (i == position) marked += marker;
    // With '_' as marker, "a_b" and position 2 give "a___b": the doubled one, then the mark before
    // 'b'.
    if (title[i] == marker) marked += marker;
    marked += title[i];
  }
  return marked;
}

}  // namespace pellix::host
