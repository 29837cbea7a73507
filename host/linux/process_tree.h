#pragma once

// The server's process tree on Linux: which processes belong to it, how they are stopped, and who reaps
// them. This is the one description; the files that use it point here.
//
// A server may start helpers; some stay in its process group, some start a session of their own (setsid),
// and when their parent ends they are handed to the nearest child subreaper. The shell becomes one when it
// launches the server (becomeChildSubreaper), so those orphans become its children instead of PID 1's, and
// it can still find, stop and reap them. The programs the shell starts for the user (the web browser) come
// to it the same way and must never be taken for the server's. The tree (serverTree) is:
//  - the server itself, while GLib's child watch has not seen its exit;
//  - every process in the server's process group (unless the group's number has been taken again);
//  - every child of the shell that is not the server and that the shell did not start itself: not in the
//    shell's own process group (what the shell's libraries start), not a detached launch nor in a session
//    one of them leads (the browser), started no earlier than the server, and whose environment holds the
//    variables that mark the server's tree, or that was seen as a member before;
//  - every descendant of those.
// A process that started before the server, or before its listed parent, holds a reused number and is never
// a member.
//
// The variables that mark the tree are the ones the server is given as its own (ChildConfiguration::
// ownVariables); the shell's other programs are started without them, so they mark only the server's
// tree even when the shell itself was started with the same values (by a server, to hand a link over).
//
// The stop request is one signal to the server's process group and one to each member outside it,
// through a pidfd after checking the start time, so a reused process id is never hit; the kill the same
// way, repeated for members that appeared meanwhile. Nothing of this runs while the shell is idle: the tree
// is read from /proc only when the core asks, during a quit.
//
// Reaping: see ProcessRegistry. Ended members and other ended orphans are reaped by their exact process id,
// never with waitpid(-1), so GLib's child watches (the server's, the browser's) keep theirs.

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

// The server's tree in `table` by the rule above, ended processes included (they may still need reaping).
// `isServerDescendant` tells whether a process's environment holds the marking variables.
std::vector<ProcessRecord> serverTree(const std::vector<ProcessRecord>& table, const TreeRoots& roots,
                                      const std::function<bool(pid_t)>& isServerDescendant);

// Whether the server's tree has ended, told from its roots alone: the server has been reaped (its exit was
// seen), its process group is empty (`groupEmpty`: no process, not even an ended one, holds its number as
// group), and each of the shell's children is one that serverTree never counts (in the shell's own group,
// a detached launch, or of a session one leads). Then serverTree would find no member, and the process
// table, a read per process of the system, need not be read. False means "read the table": a child may be
// a member.
bool serverTreeEndedByItsRoots(const TreeRoots& roots, bool groupEmpty,
                               const std::vector<ProcessRecord>& shellChildren);

// The shell's children, from the lists its threads keep (/proc/self/task/*/children), or from the whole
// process table where the kernel keeps no such lists. Ended ones included.
std::vector<ProcessRecord> readShellChildren();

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
