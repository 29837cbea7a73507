#pragma once

// Steps for code that runs in a forked child before exec (a GLib child setup), so only async-signal-safe
// calls.

#include <signal.h>  // NOLINT(modernize-deprecated-headers): sigaction and NSIG are POSIX

namespace pellix::host::linux_host {

// No blocked signal and every signal at its default action, whatever the shell blocks or ignores (it
// ignores SIGPIPE): an ignored disposition and the signal mask would survive exec.
inline void restoreDefaultSignals() {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction defaultAction = {};
  defaultAction.sa_handler = SIG_DFL;
  sigemptyset(&defaultAction.sa_mask);
  for (int signal = 1; signal < NSIG; ++signal) {
    if (signal != SIGKILL && signal != SIGSTOP) sigaction(signal, &defaultAction, nullptr);
  }
}

}  // namespace pellix::host::linux_host
