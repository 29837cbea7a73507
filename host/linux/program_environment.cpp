#include "host/linux/program_environment.h"

#include <glib.h>
#include <unistd.h>

#include <cstdlib>

#include "host/linux/glib_ptr.h"

namespace pellix::host::linux_host {

namespace {

bool isSet(const char* value) { return value != nullptr && *value != '\0'; }

}  // namespace

std::optional<std::string> resolvedExecutablePath() {
  // GLib rather than std::filesystem: it runs before the server's launch, where the C++ library's
  // filesystem code would be paged in for this alone.
  const GUniquePtr<gchar> path(g_file_read_link("/proc/self/exe", nullptr));
  if (!path || *path == '\0') return std::nullopt;
  return std::string(path.get());
}

std::string folderOf(const std::string& path) {
  const GUniquePtr<gchar> folder(g_path_get_dirname(path.c_str()));
  return folder.get();
}

bool displayIsNamed() { return isSet(std::getenv("DISPLAY")) || isSet(std::getenv("WAYLAND_DISPLAY")); }

Environment captureEnvironment() {
  Environment environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    const std::size_t equals = text.find('=');
    if (equals == std::string::npos) continue;
    environment.emplace(text.substr(0, equals), text.substr(equals + 1));
  }
  return environment;
}

}  // namespace pellix::host::linux_host
