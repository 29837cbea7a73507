#include "host/linux/platform.h"

#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "host/json/json_encoder.h"
#include "host/linux/activation_token.h"
#include "host/linux/application.h"
#include "host/linux/command_line.h"
#include "host/linux/console.h"
#include "host/linux/glib_log.h"
#include "host/linux/http_client.h"
#include "host/linux/main_queue.h"
#include "host/linux/process_registry.h"
#include "host/linux/process_system.h"
#include "host/linux/program_environment.h"
#include "host/linux/scoped_fd.h"
#include "host/linux/system.h"
#include "host/linux/user_language.h"
#include "host/shared/launch_sequence.h"

namespace pellix::host::linux_host {

namespace {

// GTK's OpenGL set-up alone costs about 60 MB and 100 ms and the shell draws nothing with it. Returns
// whether the variable was set here, so that programs the shell starts do not inherit it. Called before
// any thread starts: setenv is not safe against a concurrent getenv.
bool disableGtkOpenGl() {
  if (g_getenv("GDK_GL") != nullptr) return false;
  if (!displayIsNamed()) return false;
  g_setenv("GDK_GL", "disable", TRUE);
  return true;
}

// A standard stream that the shell was started without is opened on /dev/null before anything else opens
// a descriptor. Otherwise the next descriptor opened (GLib's wake-up eventfd, the D-Bus socket, a pipe)
// would take its number: the console line would be written into it, and the server, which inherits
// standard error, would write into it too.
void openMissingStandardStreams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number is `fd` itself, which stays open as the stream; if the open fails, the stream
    // simply stays closed.
    ScopedFd opened(open("/dev/null", O_RDWR));
    if (opened.get() <= 2) opened.release();
  }
}

}  // namespace

// Everything the core reaches of the platform, in the order it must be made and (reversed) ended.
struct LinuxPlatform::Services {
  explicit Services(std::vector<std::string> arguments) : arguments(std::move(arguments)) {}

  std::vector<std::string> arguments;
  // Taken out of the environment first: it was given for this launch's window, never the server's.
  std::optional<std::string> activationToken = takeActivationTokenFromEnvironment();
  // Taken before anything below changes the environment; the child gets this one.
  Environment startupEnvironment = captureEnvironment();
  bool gdkGlSetHere = disableGtkOpenGl();

  // Made before the objects that post to it, so that those end first.
  LinuxMainQueue mainQueue;
  ExecutableBundle bundle;
  LinuxFileSystem files;
  LinuxErrorLog errors;
  // From here on GLib's and its libraries' messages go into `errors`, never waiting for a reader.
  GLibLogRoute glibLog{errors};
  // Its note about a line nobody read goes into `errors` too.
  LinuxConsole console{errors};
  NlohmannJsonEncoder json;
  // The books on the shell's processes, which the application (the browser) and the server's child keep.
  ProcessRegistry processTree;
  LinuxApplication application{gdkGlSetHere, processTree, errors, activationToken};
  LinuxProcessSystem processes{startupEnvironment, processTree};
  LazyHttpClient http{errors};
  Host host{application, mainQueue, bundle, files, processes, http, json, console, errors};
};

LinuxPlatform::LinuxPlatform(int argc, char** argv) {
  openMissingStandardStreams();
  // A closed standard output must not end the shell; writes to it then fail and are ignored.
  std::signal(SIGPIPE, SIG_IGN);
  useUserLanguage();
  g_set_prgname("pellix");
  g_set_application_name("Pellix");
  services_ = std::make_unique<Services>(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
}

LinuxPlatform::~LinuxPlatform() = default;

Host& LinuxPlatform::host() { return services_->host; }

Application& LinuxPlatform::application() { return services_->application; }

std::optional<int> LinuxPlatform::decide() {
  command_ = parseCommandLine(services_->arguments);
  return host::decideLaunch(services_->application, command_);
}

int LinuxPlatform::run() { return host::runInstance(services_->application, command_); }

}  // namespace pellix::host::linux_host
