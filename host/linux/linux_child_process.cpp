// The server child through GSubprocess.
//
// GSubprocess rather than posix_spawn because the child needs settings that only code run between fork
// and exec can make: posix_spawn can put the child in its own process group, but it has no attribute
// for the parent-death signal (prctl). GSubprocess runs such code (child_setup) in the forked child,
// closes every descriptor but the three standard streams there, reports a failed exec (missing or
// non-executable program) to the caller as a launch error, and reaps the child and reports its exit on
// a GLib main context, so the exit is observed without polling.
#include "host/linux/linux_child_process.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>  // NOLINT(modernize-deprecated-headers): sigaction and NSIG are POSIX
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "host/linux/linux_pipe.h"

namespace pellix::host::linux_host {

namespace {

struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};

// Closes the descriptors the launcher took (its duplicates of the child's pipe ends) before it goes.
struct LauncherRelease {
  void operator()(GSubprocessLauncher* launcher) const {
    g_subprocess_launcher_close(launcher);
    g_object_unref(launcher);
  }
};

struct ChildSetup {
  pid_t parent;
};

// Runs in the forked child before exec, so only async-signal-safe calls.
void prepareChild(gpointer data) {
  // The child starts with no blocked signal and every signal at its default action, whatever the shell
  // blocks or ignores (an ignored disposition and the mask would survive exec), so a stop request works.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction defaultAction = {};
  defaultAction.sa_handler = SIG_DFL;
  sigemptyset(&defaultAction.sa_mask);
  for (int signal = 1; signal < NSIG; ++signal) {
    if (signal != SIGKILL && signal != SIGSTOP) sigaction(signal, &defaultAction, nullptr);
  }
  // A process group of its own: a Ctrl-C in the terminal reaches only the shell, which then stops the
  // server in order.
  setpgid(0, 0);
  // If the shell is killed, the server gets the stop request too. The signal is tied to the thread that
  // forked, which is the main thread.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  // The shell may have died before the line above armed the signal.
  if (getppid() != static_cast<const ChildSetup*>(data)->parent) raise(SIGTERM);
}

class LinuxChildProcess final : public ChildProcess {
 public:
  // Does not stop the child; its exit is then no longer reported.
  ~LinuxChildProcess() override = default;

  void configure(ChildConfiguration configuration) override { configuration_ = std::move(configuration); }
  void setTerminationHandler(TerminationHandler handler) override { exit_->handler = std::move(handler); }
  bool launch() override;
  std::string launchError() const override { return launchError_; }
  bool isRunning() const override { return exit_->running.load(); }
  std::optional<ChildExit> exitStatus() const override { return exit_->status; }
  void terminate() override {
    // GSubprocess sends nothing once it has reaped the child, so a reused process id is never hit.
    if (subprocess_ && isRunning()) g_subprocess_send_signal(subprocess_.get(), SIGTERM);
  }

 private:
  // Shared with the pending exit notification, which may outlive this object.
  struct ExitWatch {
    std::atomic<bool> running{false};
    std::optional<ChildExit> status;  // set on the main context, before `running` goes false
    TerminationHandler handler;
  };

  static void onExit(GObject* source, GAsyncResult* result, gpointer data);

  ChildConfiguration configuration_;
  std::shared_ptr<ExitWatch> exit_ = std::make_shared<ExitWatch>();
  std::unique_ptr<GSubprocess, ObjectUnref> subprocess_;
  bool launched_ = false;
  std::string launchError_;
};

bool LinuxChildProcess::launch() {
  if (launched_) {
    launchError_ = "a child process object is launched once";
    return false;
  }
  launched_ = true;
  const ChildConfiguration& configuration = configuration_;
  // A relative name would be looked up on the PATH.
  if (configuration.executable.empty() || configuration.executable.front() != '/') {
    launchError_ = "the program is not named by an absolute path";
    return false;
  }
  launchError_ = "the standard streams cannot be set up";

  LinuxPipe* input = nullptr;
  LinuxPipe* output = nullptr;
  if (configuration.standardInput != nullptr) {
    input = dynamic_cast<LinuxPipe*>(configuration.standardInput);
    if (input == nullptr) return false;
  }
  if (configuration.standardOutput != nullptr) {
    output = dynamic_cast<LinuxPipe*>(configuration.standardOutput);
    if (output == nullptr) return false;
  }

  // Without a pipe, standard input is inherited, like standard output and standard error.
  const GSubprocessFlags flags = input != nullptr ? G_SUBPROCESS_FLAGS_NONE : G_SUBPROCESS_FLAGS_STDIN_INHERIT;
  std::unique_ptr<GSubprocessLauncher, LauncherRelease> launcher(g_subprocess_launcher_new(flags));

  std::vector<std::string> variables;
  variables.reserve(configuration.environment.size());
  for (const auto& [name, value] : configuration.environment) {
    variables.push_back(std::string(name).append("=").append(value));
  }
  std::vector<const gchar*> environment;
  environment.reserve(variables.size() + 1);
  for (const std::string& variable : variables) environment.push_back(variable.c_str());
  environment.push_back(nullptr);
  // Copied by the launcher; GLib's signature only lacks the const.
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-const-cast)
  g_subprocess_launcher_set_environ(launcher.get(), const_cast<gchar**>(environment.data()));
  if (!configuration.workingDirectory.empty()) {
    g_subprocess_launcher_set_cwd(launcher.get(), configuration.workingDirectory.c_str());
  }

  // The launcher gets duplicates; the pipe ends keep their own descriptors until the launch succeeded.
  if (input != nullptr) {
    const int fd = input->fileHandleForReading().descriptor();
    const int duplicate = fd < 0 ? -1 : fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (duplicate < 0) return false;
    g_subprocess_launcher_take_stdin_fd(launcher.get(), duplicate);
  }
  if (output != nullptr) {
    const int fd = output->fileHandleForWriting().descriptor();
    const int duplicate = fd < 0 ? -1 : fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (duplicate < 0) return false;
    g_subprocess_launcher_take_stdout_fd(launcher.get(), duplicate);
    // A larger pipe lets a chatty server write longer before it waits for the reader. The default
    // size works too, so a refusal is ignored.
    fcntl(fd, F_SETPIPE_SZ, 1 << 20);
  }

  ChildSetup setup{getpid()};
  g_subprocess_launcher_set_child_setup(launcher.get(), prepareChild, &setup, nullptr);

  std::vector<const gchar*> argv;
  argv.reserve(configuration.arguments.size() + 2);
  argv.push_back(configuration.executable.c_str());
  for (const std::string& argument : configuration.arguments) argv.push_back(argument.c_str());
  argv.push_back(nullptr);

  GError* error = nullptr;
  subprocess_.reset(g_subprocess_launcher_spawnv(launcher.get(), argv.data(), &error));
  if (!subprocess_) {
    launchError_ = error != nullptr ? error->message : "the program cannot be started";
    g_clear_error(&error);
    return false;
  }
  launchError_.clear();
  exit_->running = true;

  // The exit is reported on the global default context, which the main thread runs.
  g_main_context_push_thread_default(nullptr);
  g_subprocess_wait_async(subprocess_.get(), nullptr, &LinuxChildProcess::onExit, new std::weak_ptr<ExitWatch>(exit_));
  g_main_context_pop_thread_default(nullptr);

  // Only the child may hold its ends: then closing the shell's write end gives the child the end of
  // its input, and the shell's read end reaches its end when the child exits.
  launcher.reset();
  if (input != nullptr) input->fileHandleForReading().closeFile();
  if (output != nullptr) output->fileHandleForWriting().closeFile();
  return true;
}

void LinuxChildProcess::onExit(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<std::weak_ptr<ExitWatch>> weak(static_cast<std::weak_ptr<ExitWatch>*>(data));
  // The exit status is not read; waiting cannot fail without a cancellable.
  GSubprocess* subprocess = G_SUBPROCESS(source);
  g_subprocess_wait_finish(subprocess, result, nullptr);
  const std::shared_ptr<ExitWatch> watch = weak->lock();
  if (!watch) return;
  if (g_subprocess_get_if_signaled(subprocess)) {
    watch->status = ChildExit{.status = 0, .signal = g_subprocess_get_term_sig(subprocess)};
  } else {
    watch->status = ChildExit{.status = g_subprocess_get_exit_status(subprocess), .signal = 0};
  }
  watch->running = false;
  TerminationHandler handler = std::exchange(watch->handler, nullptr);
  if (handler) handler();
}

}  // namespace

std::unique_ptr<ChildProcess> makeLinuxChildProcess() { return std::make_unique<LinuxChildProcess>(); }

}  // namespace pellix::host::linux_host
