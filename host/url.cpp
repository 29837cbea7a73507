#include "host/url.h"

#include <algorithm>
#include <cctype>

namespace pellix::host {

std::string linkLabel(const Url& link) {
  const std::string& text = link.absoluteString();
  std::string label = link.scheme();
  for (char& c : label) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  label += ':';
  const std::size_t afterScheme = link.scheme().size() + 1;
  // A URL made elsewhere may not start with its scheme as given; such a link is named by its scheme alone.
  if (text.size() < afterScheme + 2 || text.compare(afterScheme, 2, "//") != 0) return label;
  const std::size_t hostStart = afterScheme + 2;
  const std::size_t authorityEnd = std::min(text.find_first_of("/?#", hostStart), text.size());
  std::string authority = text.substr(hostStart, authorityEnd - hostStart);
  if (const std::size_t at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  return label + "//" + authority;
}

}  // namespace pellix::host
