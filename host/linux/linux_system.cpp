#include "host/linux/linux_system.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

namespace pellix::host::linux_host {

std::optional<std::string> ExecutableBundle::executablePath() const {
  std::error_code error;
  const std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || path.empty()) return std::nullopt;
  return path.string();
}

std::optional<std::string> ExecutableBundle::resourcePath() const {
  const std::optional<std::string> executable = executablePath();
  if (!executable) return std::nullopt;
  return (std::filesystem::path(*executable).parent_path() / "resources").string();
}

bool PosixFileSystem::isExecutableFile(const std::string& path) const {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

bool PosixFileSystem::fileExists(const std::string& path) const {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0;
}

void StdoutConsole::writeLine(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace pellix::host::linux_host
