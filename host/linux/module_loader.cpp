#include "host/linux/module_loader.h"

#include <elf.h>
#include <fcntl.h>
#include <gmodule.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <utility>

#include "host/linux/glib_ptr.h"
#include "host/linux/program_environment.h"
#include "host/linux/scoped_fd.h"

namespace pellix::host::linux_host {

namespace {

// A module's file as opened at start: its descriptor and path, or why it could not be opened.
struct PinnedFile {
  ScopedFd fd;
  std::string path;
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

// The ELF class of this program's libraries.
constexpr unsigned char kNativeClass = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;

// What is wrong with the library file `fd` (named `path`) that would kill the process while it is loaded,
// or nothing. The loader maps each loadable segment from the file; a page of a mapping that lies beyond the
// file's end raises SIGBUS when touched, in the loader itself or later in the module's code. So a file that
// ends before the segments it declares (a truncated copy, a download cut short) is refused here, as a
// missing file is. What the loader reads rather than maps (the header itself) it checks on its own.
std::optional<std::string> damageOf(int fd, const std::string& path) {
  struct stat status {};
  if (fstat(fd, &status) != 0) return path + ": " + std::strerror(errno);
  const auto size = static_cast<std::uint64_t>(status.st_size);
  ElfW(Ehdr) header{};
  if (pread(fd, &header, sizeof(header), 0) != static_cast<ssize_t>(sizeof(header)) ||
      std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != kNativeClass ||
      header.e_phentsize != sizeof(ElfW(Phdr))) {
    return std::nullopt;  // not a library of this kind: the loader says so
  }
  const auto damaged = [&](std::uint64_t end) {
    return path + ": the file is damaged: it ends at byte " + std::to_string(size) + ", but its contents reach byte " +
           std::to_string(end);
  };
  const std::uint64_t headersEnd = header.e_phoff + std::uint64_t{header.e_phnum} * sizeof(ElfW(Phdr));
  if (header.e_phoff > size || headersEnd > size) return damaged(std::max<std::uint64_t>(header.e_phoff, headersEnd));
  for (std::uint16_t i = 0; i < header.e_phnum; ++i) {
    ElfW(Phdr) segment{};
    if (pread(fd, &segment, sizeof(segment), static_cast<off_t>(header.e_phoff + i * sizeof(segment))) !=
        static_cast<ssize_t>(sizeof(segment))) {
      return damaged(headersEnd);
    }
    if (segment.p_type != PT_LOAD) continue;
    if (segment.p_offset > size || segment.p_filesz > size - segment.p_offset) {
      return damaged(segment.p_offset + segment.p_filesz);
    }
  }
  return std::nullopt;
}

}  // namespace

void pinModuleFiles(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    PinnedFile pinned;
    if (const std::optional<std::string> path = modulePath(name, pinned.error)) {
      pinned.path = *path;
      pinned.fd.reset(::open(path->c_str(), O_RDONLY | O_CLOEXEC));
      if (!pinned.fd) pinned.error = *path + ": " + std::strerror(errno);
    }
    pinnedFiles()[name] = std::move(pinned);
  }
}

void* loadModuleSymbol(const char* name, const char* symbol, std::string& error) {
  ScopedFd opened;
  int fd = -1;
  std::string path;
  const auto pinned = pinnedFiles().find(name);
  if (pinned != pinnedFiles().end()) {
    if (!pinned->second.fd) {
      error = pinned->second.error;
      return nullptr;
    }
    fd = pinned->second.fd.get();
    path = pinned->second.path;
  } else if (const std::optional<std::string> found = modulePath(name, error)) {
    opened.reset(::open(found->c_str(), O_RDONLY | O_CLOEXEC));
    if (!opened) {
      error = *found + ": " + std::strerror(errno);
      return nullptr;
    }
    fd = opened.get();
    path = *found;
  } else {
    return nullptr;
  }
  if (std::optional<std::string> damage = damageOf(fd, path)) {
    error = std::move(*damage);
    return nullptr;
  }
  // The file the descriptor holds, the one just checked, even if its name now belongs to another file or to
  // none.
  const std::string loaded = "/proc/self/fd/" + std::to_string(fd);
  // Local binding: the module's own copies of shared code never stand in for the executable's.
  GModule* module = g_module_open(loaded.c_str(), static_cast<GModuleFlags>(G_MODULE_BIND_LAZY | G_MODULE_BIND_LOCAL));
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
