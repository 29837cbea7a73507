#pragma once

#include <string>

namespace pellix::host::linux_host {

// Looks up `symbol` in the module `name` (file lib<name>.so) in the folder of the running executable
// (/proc/self/exe resolved), which is where the build, the bundle and the installation all put the
// modules. A loaded module stays loaded until the process ends. Returns nullptr, with the reason in
// `error`, when the module or the symbol cannot be loaded.
void* loadModuleSymbol(const char* name, const char* symbol, std::string& error);

}  // namespace pellix::host::linux_host
