#include "host/linux/user_language.h"

#include <glib.h>
#include <libintl.h>

#include <clocale>
#include <string>

#include "host/linux/glib_ptr.h"
#include "host/localized.h"

namespace pellix::host::linux_host {

namespace {

// The catalogue folder that belongs to the running program, or empty: then gettext looks in the system's
// own folder (/usr/share/locale), where a package installed under /usr puts them anyway.
std::string ownCatalogueFolder() {
  const GUniquePtr<gchar> executable(g_file_read_link("/proc/self/exe", nullptr));
  if (!executable) return {};
  const GUniquePtr<gchar> folder(g_path_get_dirname(executable.get()));
  for (const char* relative : {"locale", "../../share/locale"}) {
    const GUniquePtr<gchar> candidate(g_canonicalize_filename(relative, folder.get()));
    if (g_file_test(candidate.get(), G_FILE_TEST_IS_DIR)) return candidate.get();
  }
  return {};
}

}  // namespace

void useUserLanguage() {
  // Only the categories the shell uses: the language of its texts and the character set they are written
  // in (GTK and Pango take theirs from LC_CTYPE too). Each category is a locale file of its own to open and
  // map before the server starts; numbers, dates and sorting stay "C", as numbers always were.
  std::setlocale(LC_CTYPE, "");
  std::setlocale(LC_MESSAGES, "");
  const std::string folder = ownCatalogueFolder();
  if (!folder.empty()) bindtextdomain(kTextDomain, folder.c_str());
  // GTK takes UTF-8 only, and so do the consoles Pellix is run from.
  bind_textdomain_codeset(kTextDomain, "UTF-8");
}

}  // namespace pellix::host::linux_host
