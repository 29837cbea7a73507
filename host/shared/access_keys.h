#pragma once

// Access keys (mnemonics) for a menu, the same on every platform: the letter that a menu underlines and that
// chooses the item from the keyboard while the menu is open.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "host/application.h"

namespace pellix::host {

// For each item, the byte offset in its title of the letter that is its access key, or npos (separators,
// titles without a free letter). An item's key equivalent is its access key where its title holds that
// letter; otherwise (a translated title) the first letter of the title that no earlier item took. Only
// ASCII letters and digits are keys: they are what a keyboard of every layout can type.
std::vector<std::size_t> accessKeyPositions(const std::vector<MenuItem>& items);

// `title` with `marker` before the byte at `position` (npos: none), and every `marker` of the title itself
// doubled, so that the platform shows it as it is: GTK's '_', Windows' '&'.
std::string markAccessKey(std::string_view title, std::size_t position, char marker);

}  // namespace pellix::host
