// `localized` through the C library's gettext: the catalogue of the domain, found where
// `useUserLanguage` bound it, in the language that LANGUAGE, LC_ALL, LC_MESSAGES and LANG choose. Before
// setlocale(LC_ALL, "") (and in the unit tests, which never call it) the locale is "C" and the English
// text comes back.
#include <libintl.h>

#include "host/localized.h"

namespace pellix::host {

const char* localized(const char* english) { return dgettext(kTextDomain, english); }

const char* localizedPlural(const char* english, const char* englishPlural, unsigned long count) {
  return dngettext(kTextDomain, english, englishPlural, count);
}

}  // namespace pellix::host
