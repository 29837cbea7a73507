#include "host/linux/linux_system.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "host/linux/program_environment.h"

namespace pellix::host::linux_host {

std::optional<std::string> ExecutableBundle::executablePath() const { return resolvedExecutablePath(); }

std::optional<std::string> ExecutableBundle::resourcePath() const {
  const std::optional<std::string> executable = executablePath();
  if (!executable) return std::nullopt;
  return folderOf(*executable) + "/resources";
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

void StderrLog::writeLine(std::string_view text) {
  // One write for the whole line, so that lines of other processes sharing the stream do not cut into it.
  std::string line(text);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace pellix::host::linux_host
