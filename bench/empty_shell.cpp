// empty_shell [--stamp]: a program that does nothing, linked with the libraries the shell's executable
// links once the bus and the browser launch are in the session module (GModule, GLib, the C++ library), so
// that starting it costs what the dynamic loader and those libraries' constructors cost the shell before its
// own first line: the floor of what the shell adds to time to ready. With --stamp it writes
// "main <CLOCK_MONOTONIC ns>" to standard error first thing in main (started by exec_stamp, the difference is
// exec → main).
#include <glib.h>
#include <gmodule.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <stdexcept>

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--stamp") == 0) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    std::fprintf(stderr, "main %lld\n", now.tv_sec * 1'000'000'000LL + now.tv_nsec);
    return 0;
  }
  // Never taken: the calls only keep each library a dependency of this program, as it is of the shell.
  if (argc > 1 && std::strcmp(argv[1], "--use-the-libraries") == 0) {
    std::printf("%d %s\n", g_module_supported(), g_get_prgname());
    throw std::runtime_error("the C++ library and its unwinder");
  }
  return 0;
}
