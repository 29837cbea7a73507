#pragma once

#include <initializer_list>
#include <string>

namespace pellix::host::linux_host {

// The shell's modules are files beside the running executable (/proc/self/exe resolved; file lib<name>.so),
// which is where the build, the bundle and the installation all put them.
//
// An upgrade in place (a package manager writing new files and renaming them over the old ones) must not
// change what a running shell runs: the module interfaces are C++ and only hold within one build. So the
// shell opens each module's file at start, and a later load maps that very file through its descriptor,
// whatever the name on disk then points to.

// Opens the file of each module now. A file that cannot be opened is remembered with the reason, which a
// later load reports. Main thread, at start, before any load.
void pinModuleFiles(std::initializer_list<const char*> names);

// Looks up `symbol` in the module `name`: in the file pinned at start, or, for a module that was not
// pinned, in the file beside the executable now. A loaded module stays loaded until the process ends.
// Returns nullptr, with the reason in `error`, when the module or the symbol cannot be loaded.
void* loadModuleSymbol(const char* name, const char* symbol, std::string& error);

}  // namespace pellix::host::linux_host
