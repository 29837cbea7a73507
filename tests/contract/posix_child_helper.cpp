// The helper program of the child-process contract on POSIX hosts (modes: child_process_contract.h).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "args") {
    for (int i = 2; i < argc; ++i) std::printf("%s\n", argv[i]);
    return 0;
  }
  if (mode == "env") {
    for (int i = 2; i < argc; ++i) {
      const char* value = std::getenv(argv[i]);
      std::printf("%s\n", value != nullptr ? value : "(unset)");
    }
    return 0;
  }
  if (mode == "exit" && argc > 2) return std::atoi(argv[2]);
  if (mode == "input-end") {
    char buffer[4096];
    while (read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
    }
    std::printf("input ended\n");
    return 0;
  }
  if (mode == "grandchild") {
    const pid_t pid = fork();
    if (pid == 0) {
      // Keeps running in the child's process group, without the child's output, so the output ends with
      // the child.
      close(STDOUT_FILENO);
      while (true) pause();
    }
    std::printf("%d\n", static_cast<int>(pid));
    return pid > 0 ? 0 : 1;
  }
  return 64;
}
