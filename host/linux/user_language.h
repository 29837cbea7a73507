#pragma once

namespace pellix::host::linux_host {

// Takes the user's locale (LANGUAGE, LC_ALL, LC_MESSAGES, LANG) for the texts a person reads, and binds
// Pellix's catalogues from beside the running program: `locale` in the build folder and the bundle,
// <prefix>/share/locale in an installation. Numbers keep the "C" form, so that nothing the shell writes or
// parses changes with the language. The environment is left as it was: the server inherits the same one
// in every language. Call once, before any thread starts.
void useUserLanguage();

}  // namespace pellix::host::linux_host
