#pragma once

// Which catalogue serves a user who prefers `preferred` languages, on a platform that names languages by
// BCP 47 tags (Windows: "de-DE", "pt-BR", "zh-CN"). Catalogues are named as gettext names them ("de", "pt_BR",
// "zh_CN"). The first preferred language that has one wins: a catalogue of its language and region, or one
// of its language alone ("de-AT" takes "de"); a region's variant is never given to another region
// ("pt-PT" does not take "pt_BR"). None: English.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace pellix::host {

std::optional<std::size_t> chooseCatalogue(std::span<const std::string> preferred,
                                           std::span<const std::string_view> catalogues);

}  // namespace pellix::host
