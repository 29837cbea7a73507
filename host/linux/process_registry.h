#pragma once

// The books the shell keeps on the processes it started, and the reaping of the orphans handed to it.

#include <glib.h>
#include <sys/types.h>

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "host/linux/glib_ptr.h"

namespace pellix::host::linux_host {

// The processes the shell keeps books on, shared by the files that start them (the server's child, the
// browser's launch) and the one that reaps: one of these belongs to the platform's services and is handed
// to each. Main thread only.
//
// Reaping. A process handed to the shell (a child subreaper, see process_tree.h) stays a zombie until the
// shell reaps it, and each one holds a slot of the user's process limit. Nothing tells the shell that it was
// handed a process; only SIGCHLD tells that one of its children ended. So once watchEndedOrphans() has been
// called, a SIGCHLD handler writes one byte into a pipe, and while a registry watches that pipe the main
// loop, after a short delay, reaps the ended children that nobody else reaps. Nothing runs while no child
// ends: an idle shell has no wake-up. The delay lets GLib's own child watches (the server's, the
// browser's), which run at once on the same loop, reap theirs first, and the reaping is by exact process
// id, never waitpid(-1), and skips the processes recorded here as someone else's. GLib 2.74 watches its
// children through pidfds and installs no SIGCHLD handler; should one be there already, the handler here
// calls it as well.
//
// The handler and its pipe belong to the process, not to a registry: they are made at the first watch and
// stay until the process ends. The handler runs on whichever thread the kernel picks, also while a registry
// is being destroyed on the main thread, so the descriptor it writes to must never be closed (its number
// could already name another file). A registry's end only stops watching the pipe.
class ProcessRegistry {
 public:
  // How long after a SIGCHLD the ended orphans are reaped.
  static constexpr unsigned kReapDelayMs = 250;

  ProcessRegistry() = default;
  // Stops watching for ended children (the pipe's watch and a pending reap removed); reaps nothing more.
  // The process's SIGCHLD handler stays, harmless: it only writes into its own pipe.
  ~ProcessRegistry();
  ProcessRegistry(const ProcessRegistry&) = delete;
  ProcessRegistry& operator=(const ProcessRegistry&) = delete;

  // Installs the process's SIGCHLD handler if it is not there yet, and watches its pipe on the default
  // main context. Once per registry, and one registry at a time: while another watches, this does
  // nothing. Called when the shell becomes a subreaper, from the main thread.
  void watchEndedOrphans();

  // Records a program that the shell started in a session of its own (the web browser), by its process id
  // and start time (inDetachedLaunch, process_tree.h): that process, and every process of the session it
  // leads, is never counted in the server's tree, never signalled and never reaped here, and its launcher
  // stays responsible for reaping it (a GLib child watch does, also for a process re-parented to the shell).
  // A later process that takes the number of an ended launch is none of these. Reads only the launch's
  // own record; launches that have gone are forgotten (forgetEndedLaunches) once more than
  // kDetachedLaunchesKept are listed. Also reaps ended orphans.
  void noteDetachedLaunch(pid_t pid);
  // Forgets the recorded launches whose process and session have both gone (reads the process table).
  void forgetEndedLaunches();
  static constexpr std::size_t kDetachedLaunchesKept = 16;
  const std::map<pid_t, unsigned long long>& detachedLaunches() const { return detachedLaunches_; }

  // The servers whose exit GLib watches: reapEndedOrphans leaves them to it.
  void noteWatchedChild(pid_t pid) { watchedChildren_.insert(pid); }
  void forgetWatchedChild(pid_t pid) { watchedChildren_.erase(pid); }

  // The variables ("NAME=value") that only the server's tree carries, recorded at its launch; the shell's
  // other programs are started without these names (withoutServerVariables).
  void setServerVariables(std::vector<std::string> variables) { serverVariables_ = std::move(variables); }
  const std::vector<std::string>& serverVariables() const { return serverVariables_; }
  // The names of serverVariables().
  std::vector<std::string> serverVariableNames() const;

  // Reaps every child of the shell that has ended, other than the ones whose launcher reaps them: the
  // server (GLib's child watch) and the programs passed to noteDetachedLaunch.
  void reapEndedOrphans();

 private:
  static gboolean onChildEnded(gint fd, GIOCondition condition, gpointer data);
  static gboolean onReapDue(gpointer data);

  std::map<pid_t, unsigned long long> detachedLaunches_;  // process id and start time
  std::set<pid_t> watchedChildren_;
  std::vector<std::string> serverVariables_;
  bool watching_ = false;
  GUniquePtr<GSource> childEnded_;
  GUniquePtr<GSource> reapDue_;
};

}  // namespace pellix::host::linux_host
