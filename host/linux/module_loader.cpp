#include "host/linux/module_loader.h"

#include <gmodule.h>

#include <filesystem>
#include <optional>

#include "host/linux/glib_ptr.h"
#include "host/linux/program_environment.h"

namespace pellix::host::linux_host {

void* loadModuleSymbol(const char* name, const char* symbol, std::string& error) {
  const std::optional<std::string> executable = resolvedExecutablePath();
  if (!executable) {
    error = "cannot resolve /proc/self/exe";
    return nullptr;
  }
  const std::string folder = std::filesystem::path(*executable).parent_path().string();
  const GUniquePtr<gchar> path(g_module_build_path(folder.c_str(), name));
  // Local binding: the module's own copies of shared code never stand in for the executable's.
  GModule* module = g_module_open(path.get(), static_cast<GModuleFlags>(G_MODULE_BIND_LAZY | G_MODULE_BIND_LOCAL));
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
