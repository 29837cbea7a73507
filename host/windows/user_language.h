#pragma once

#include <string>

namespace pellix::host::windows_host {

// The catalogue that serves the user's display language ("de", "pt_BR"), or empty when English is shown.
std::string userCatalogueLanguage();

}  // namespace pellix::host::windows_host
