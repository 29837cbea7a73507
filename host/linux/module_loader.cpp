#include "host/linux/module_loader.h"

#include <fcntl.h>
#include <gmodule.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <optional>

#include "host/linux/glib_ptr.h"
#include "host/linux/program_environment.h"
#include "host/linux/scoped_fd.h"

namespace pellix::host::linux_host {

namespace {

// A module's file as opened at start: its descriptor, or why it could not be opened.
struct PinnedFile {
  ScopedFd fd;
  std::string error;
};

std::map<std::string, PinnedFile>& pinnedFiles() {
  static std::map<std::string, PinnedFile> files;
  return files;
}

std::optional<std::string> modulePath(const char* name, std::string& error) {
  const std::optional<std::string> executable = resolvedExecutablePath();
  if (!executable) {
    error = "cannot resolve /proc/self/exe";
    return std::nullopt;
  }
  const std::string folder = folderOf(*executable);
  const GUniquePtr<gchar> path(g_module_build_path(folder.c_str(), name));
  return std::string(path.get());
}

}  // namespace

void pinModuleFiles(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    PinnedFile pinned;
    if (const std::optional<std::string> path = modulePath(name, pinned.error)) {
      pinned.fd.reset(::open(path->c_str(), O_RDONLY | O_CLOEXEC));
      if (!pinned.fd) pinned.error = *path + ": " + std::strerror(errno);
    }
    pinnedFiles()[name] = std::move(pinned);
  }
}

void* loadModuleSymbol(const char* name, const char* symbol, std::string& error) {
  std::string path;
  const auto pinned = pinnedFiles().find(name);
  if (pinned != pinnedFiles().end()) {
    if (!pinned->second.fd) {
      error = pinned->second.error;
      return nullptr;
    }
    // The file the descriptor holds, even if its name now belongs to another file or to none.
    path = "/proc/self/fd/" + std::to_string(pinned->second.fd.get());
  } else if (const std::optional<std::string> found = modulePath(name, error)) {
    path = *found;
  } else {
    return nullptr;
  }
  // Local binding: the module's own copies of shared code never stand in for the executable's.
  GModule* module = g_module_open(path.c_str(), static_cast<GModuleFlags>(G_MODULE_BIND_LAZY | G_MODULE_BIND_LOCAL));
  if (module == nullptr) {
    error = g_module_error();
    return nullptr;
  }
  // GTK and libcurl start threads and register types that cannot be unloaded again.
  g_module_make_resident(module);
  gpointer address = nullptr;
  if (!g_module_symbol(module, symbol, &address) || address == nullptr) {
    error = g_module_error();
    return nullptr;
  }
  return address;
}

}  // namespace pellix::host::linux_host
