#include "host/linux/file_watches.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace pellix::host::linux_host {

namespace {

// Whether `fd` is an inotify instance that this process opened itself (see file_watches.h).
bool isOwnInotify(const std::string& fd) {
  const int flags = fcntl(std::atoi(fd.c_str()), F_GETFD);
  if (flags == -1 || (flags & FD_CLOEXEC) == 0) return false;
  char target[64];
  const std::string path = "/proc/self/fd/" + fd;
  const ssize_t length = readlink(path.c_str(), target, sizeof(target) - 1);
  return length > 0 && std::string_view(target, static_cast<std::size_t>(length)) == "anon_inode:inotify";
}

// The watches of inotify instance `fd`, as the kernel lists them ("inotify wd:N ..." lines, N in hex).
int removeWatchesOf(int fd) {
  const std::string path = "/proc/self/fdinfo/" + std::to_string(fd);
  std::FILE* info = std::fopen(path.c_str(), "re");
  if (info == nullptr) return 0;
  int removed = 0;
  char line[512];
  while (std::fgets(line, sizeof(line), info) != nullptr) {
    unsigned watch = 0;
    if (std::sscanf(line, "inotify wd:%x", &watch) == 1 && inotify_rm_watch(fd, static_cast<int>(watch)) == 0) {
      ++removed;
    }
  }
  std::fclose(info);
  return removed;
}

}  // namespace

int removeFileWatches() {
  DIR* fds = opendir("/proc/self/fd");
  if (fds == nullptr) return 0;
  int removed = 0;
  while (const dirent* entry = readdir(fds)) {
    if (entry->d_name[0] == '.' || !isOwnInotify(entry->d_name)) continue;
    removed += removeWatchesOf(std::atoi(entry->d_name));
  }
  closedir(fds);
  return removed;
}

}  // namespace pellix::host::linux_host
