#pragma once

// Which processes belong to the server's tree, from what /proc tells of every process, and the hooks
// that keep other programs the shell starts (the web browser) out of it.
//
// The shell makes itself a child subreaper when it launches the server, so a process of the server's
// tree whose parent ends is handed to the shell rather than to PID 1: the shell can still find, stop and
// reap it. A process of the browser's tree whose parent ends comes to the shell the same way, and must
// never be taken for the server's: the rule below keeps it out.

#include <glib.h>
#include <sys/types.h>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/linux/glib_ptr.h"
#include "host/linux/scoped_fd.h"

namespace pellix::host::linux_host {

// What /proc/<pid>/stat tells of one process.
struct ProcessRecord {
  pid_t pid = 0;
  pid_t parent = 0;
  pid_t group = 0;
  pid_t session = 0;
  char state = '?';
  unsigned long long startTime = 0;  // clock ticks after boot

  // Exited, and only waiting to be reaped.
  bool ended() const { return state == 'Z' || state == 'X'; }
};

std::optional<ProcessRecord> readProcessRecord(pid_t pid);
// Every process of the system; empty when /proc cannot be read.
std::vector<ProcessRecord> readProcessTable();
// Whether the process's environment, as it was when it started its program, holds one of `entries`
// ("NAME=value"). False when it cannot be read (an ended process, one that made itself undumpable).
bool environmentHoldsAny(pid_t pid, const std::vector<std::string>& entries);

// What the tree is told apart by.
struct TreeRoots {
  pid_t server = 0;                    // the server's process id, which is also its process group
  bool serverWatched = false;          // its exit has not been observed yet, so the id is still the server's
  unsigned long long serverStart = 0;  // its start time
  pid_t shell = 0;
  pid_t shellGroup = 0;
  std::set<pid_t> detachedLaunches;           // see ProcessRegistry::noteDetachedLaunch
  std::map<pid_t, unsigned long long> known;  // members seen before: process id and start time
};

// The server's tree in `table`, ended processes included (they may still need reaping):
//  - the server itself, while it is watched;
//  - every process in the server's process group (unless the group's number has been taken again);
//  - every child of the shell that is not the server and that the shell did not start itself: not in
//    the shell's own process group (what the shell's libraries start), not a detached launch nor in a
//    session one of them leads, started no earlier than the server, and whose environment holds one of
//    the variables that only the server was given (`isServerDescendant`), or seen as a member before;
//  - every descendant of those.
// A process that started before the server is never a member, so a reused process id is not taken for
// one.
std::vector<ProcessRecord> serverTree(const std::vector<ProcessRecord>& table, const TreeRoots& roots,
                                      const std::function<bool(pid_t)>& isServerDescendant);

// Makes the shell the reaper of the orphans of its descendants (PR_SET_CHILD_SUBREAPER). Once per process;
// false if the kernel refused.
bool becomeChildSubreaper();

// The processes the shell keeps books on, shared by the files that start them (the server's child, the
// browser's launch) and the one that reaps: one of these belongs to the platform's services and is handed
// to each. Main thread only.
//
// Reaping. A process handed to the shell (a child subreaper) stays a zombie until the shell reaps it, and
// each one holds a slot of the user's process limit. Nothing tells the shell that it was handed a process;
// only SIGCHLD tells that one of its children ended. So while watchEndedOrphans() is in force, a SIGCHLD
// handler writes one byte into a pipe that the main loop watches, and the loop, after a short delay, reaps
// the ended children that nobody else reaps. Nothing runs while no child ends: an idle shell has no wake-up.
// The delay lets GLib's own child watches (the server's, the browser's), which run at once on the same
// loop, reap theirs first, and the reaping is by exact process id, never waitpid(-1), and skips the
// processes recorded here as someone else's. GLib 2.74 watches its children through pidfds and installs no
// SIGCHLD handler; should one be there already, the handler here calls it as well.
class ProcessRegistry {
 public:
  // How long after a SIGCHLD the ended orphans are reaped.
  static constexpr unsigned kReapDelayMs = 250;

  ProcessRegistry() = default;
  // Stops reaping (the previous SIGCHLD handler back, the watch removed); reaps nothing more.
  ~ProcessRegistry();
  ProcessRegistry(const ProcessRegistry&) = delete;
  ProcessRegistry& operator=(const ProcessRegistry&) = delete;

  // Installs the SIGCHLD handler and watches its pipe on the default main context; once (later calls do
  // nothing). Called when the shell becomes a subreaper, from the main thread.
  void watchEndedOrphans();

  // Records a program that the shell started in a session of its own (the web browser): that process, and
  // every process of the session it leads, is never counted in the server's tree, never signalled and
  // never reaped here, and its launcher stays responsible for reaping it (a GLib child watch does, also for
  // a process re-parented to the shell). Also forgets launches that have gone, and reaps ended orphans.
  void noteDetachedLaunch(pid_t pid);
  const std::set<pid_t>& detachedLaunches() const { return detachedLaunches_; }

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

  std::set<pid_t> detachedLaunches_;
  std::set<pid_t> watchedChildren_;
  std::vector<std::string> serverVariables_;
  bool watching_ = false;
  ScopedFd readEnd_;   // the pipe SIGCHLD wakes the loop through
  ScopedFd writeEnd_;  // the signal handler writes its number, copied where it can reach it
  GUniquePtr<GSource> childEnded_;
  GUniquePtr<GSource> reapDue_;
};

}  // namespace pellix::host::linux_host
