#pragma once

// The texts a person reads, in the user's language. The English text is the key: a catalogue of the user's
// language maps it to a translation; without one (or in English) the English text itself comes back. Each
// platform supplies `localized` (gettext's catalogues on Linux, resources made from the same catalogues on
// Windows). Programs read some lines (the console line of the server's address): those are never passed here.

#include <initializer_list>
#include <string>
#include <string_view>

namespace pellix::host {

// The catalogues' domain: pellix.mo on Linux.
inline constexpr const char* kTextDomain = "pellix";

// `english` in the user's language. The result lives as long as the program.
const char* localized(const char* english);

// The text for `count` of something in the user's language: `english` is the English text for one,
// `englishPlural` for any other count; a language with other forms (Polish has three, Japanese one) picks
// the one its catalogue's rule gives for `count`.
const char* localizedPlural(const char* english, const char* englishPlural, unsigned long count);

// `pattern` with each "%s" replaced by the next of `values`, in order; a "%s" without a value stays as it
// is. Translations keep the pattern's "%s" (the catalogue check makes sure), so values may move within
// the sentence.
std::string fillIn(std::string_view pattern, std::initializer_list<std::string_view> values);

}  // namespace pellix::host
