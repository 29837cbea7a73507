// browser_stamp URL: the web browser of the page's benchmark. Appends "started <CLOCK_MONOTONIC ns> URL"
// to the file that PELLIX_BENCH_BROWSER_LOG names, in one write, and exits. Linked statically, so that the
// stamp is taken as soon as the exec is done.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

int main(int argc, char** argv) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  const char* log = std::getenv("PELLIX_BENCH_BROWSER_LOG");
  if (log == nullptr || argc < 2) return 2;
  char line[4096];
  const int length =
      std::snprintf(line, sizeof line, "started %lld %s\n", now.tv_sec * 1'000'000'000LL + now.tv_nsec, argv[1]);
  const int fd = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0 || length <= 0 || length >= static_cast<int>(sizeof line)) return 1;
  const bool written = write(fd, line, static_cast<std::size_t>(length)) == length;
  close(fd);
  return written ? 0 : 1;
}
