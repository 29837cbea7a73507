// exec_stamp PROGRAM [ARGUMENT...]: writes "exec <CLOCK_MONOTONIC ns>" to standard error, then replaces
// itself with PROGRAM, so the harness knows when the program's exec began.
#include <unistd.h>

#include <cstdio>
#include <ctime>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: exec_stamp PROGRAM [ARGUMENT...]\n");
    return 2;
  }
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  std::fprintf(stderr, "exec %lld\n", now.tv_sec * 1'000'000'000LL + now.tv_nsec);
  execv(argv[1], argv + 1);
  std::perror("exec_stamp: exec");
  return 127;
}
