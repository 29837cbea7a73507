// minimal_relay [--orderly] [--browser BROWSER] PROGRAM [ARGUMENT...]: the least that any shell of this kind does
// between its exec and its console line, linked like the shell's executable (GModule, GLib, the C++ library) so that it
// pays the same loader: start PROGRAM (posix_spawn, which shares the caller's memory until the exec) with a pipe on its
// standard input and one on its standard output, read that output until the readiness banner, and write the console
// line. Nothing else: no single-instance lock, no signal handling, no bundle checks, no bus, no parent-death signal.
// Its share of time to ready (console line − the banner of the program started alone) is the floor of the shell's. It
// then waits for SIGTERM and passes it on; with
// --orderly it closes the program's input instead and waits for the program to leave, the least an orderly
// quit does (its SIGTERM → exit, minus the program's own part, is the floor of the shell's quit). With
// --browser it then starts BROWSER with the page's address as the shell opens its page, and as cheaply as
// any program can: posix_spawn of a known path in a session of its own, input and output /dev/null,
// signals at their defaults (the floor of the shell's page).
#include <fcntl.h>
#include <glib.h>
#include <gmodule.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

extern char** environ;

namespace {

constexpr std::string_view kBanner = "Quorvane Desktop running successfully on http://127.0.0.1:";

// The port the banner names, once a whole line starting with it has arrived.
bool findBanner(const std::string& text, std::string& port) {
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string_view line(text.data() + start, end - start);
    if (line.substr(0, kBanner.size()) == kBanner) {
      port = std::string(line.substr(kBanner.size()));
      while (!port.empty() && (port.back() == '\r' || port.back() == '/')) port.pop_back();
      return true;
    }
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const bool orderly = argc > 1 && std::strcmp(argv[1], "--orderly") == 0;
  if (orderly) {
    ++argv;
    --argc;
  }
  const char* browser = nullptr;
  if (argc > 2 && std::strcmp(argv[1], "--browser") == 0) {
    browser = argv[2];
    argv += 2;
    argc -= 2;
  }
  if (argc < 2) {
    std::fprintf(stderr, "usage: minimal_relay [--orderly] [--browser BROWSER] PROGRAM [ARGUMENT...]\n");
    return 2;
  }
  // Never taken: the calls only keep each library a dependency of this program, as it is of the shell.
  if (argc > 1 && std::strcmp(argv[1], "--use-the-libraries") == 0) {
    std::printf("%d %s\n", g_module_supported(), g_get_prgname());
    throw std::runtime_error("the C++ library and its unwinder");
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigprocmask(SIG_BLOCK, &stop, nullptr);

  int input[2];
  int output[2];
  if (pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0) return 1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[0], 0);
  posix_spawn_file_actions_adddup2(&actions, output[1], 1);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
  pid_t child = 0;
  if (posix_spawn(&child, argv[1], &actions, &attributes, argv + 1, environ) != 0) return 1;
  close(input[0]);
  close(output[1]);

  std::string text;
  std::string port;
  char chunk[65536];
  while (!findBanner(text, port)) {
    const ssize_t count = read(output[0], chunk, sizeof chunk);
    if (count <= 0) return 1;
    text.append(chunk, static_cast<std::size_t>(count));
  }
  const std::string line = "Pellix listening on http://127.0.0.1:" + port + "\n";
  if (write(1, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 1;
  if (browser != nullptr) {
    std::string page = "http://127.0.0.1:" + port + "/";
    char* browserArgv[] = {const_cast<char*>(browser), page.data(), nullptr};
    posix_spawn_file_actions_t browserActions;
    posix_spawn_file_actions_init(&browserActions);
    posix_spawn_file_actions_addopen(&browserActions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&browserActions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t browserAttributes;
    posix_spawnattr_init(&browserAttributes);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigmask(&browserAttributes, &none);
    posix_spawnattr_setsigdefault(&browserAttributes, &all);
    posix_spawnattr_setflags(&browserAttributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t opened = 0;
    if (posix_spawn(&opened, browser, &browserActions, &browserAttributes, browserArgv, environ) != 0) return 1;
  }

  int signal = 0;
  sigwait(&stop, &signal);
  close(input[1]);
  if (!orderly) kill(-child, SIGTERM);
  waitpid(child, nullptr, 0);
  return 0;
}
