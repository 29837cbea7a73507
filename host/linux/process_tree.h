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
// Reaping: see ProcessRegistry (process_registry.h). Ended members and other ended orphans are reaped by their exact
// process id, never with waitpid(-1), so GLib's child watches (the server's, the browser's) keep theirs.

#include <sys/types.h>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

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
  // See ProcessRegistry::noteDetachedLaunch (process_registry.h): process id and start time.
  std::map<pid_t, unsigned long long> detachedLaunches;
  std::map<pid_t, unsigned long long> known;  // members seen before: process id and start time
};

// Whether `process` is a detached launch of `roots`, or of the session one leads. A launch is its number
// and its start time, never the number alone: once it has ended the number may name any later process, also
// one of the server's. A session bears its leader's number, which cannot be taken again while the session
// has a member; the session is the launch's when `leader` (the process that holds the session's number now,
// null when none does) is the launch itself, or, with no leader, when `process` started after the launch.
// A later process that took the number and made a session of its own is its leader, so its session is not
// the launch's.
bool inDetachedLaunch(const ProcessRecord& process, const TreeRoots& roots, const ProcessRecord* leader);

// The server's tree in `table` by the rule above, ended processes included (they may still need reaping).
// `holdsServerVariables` tells whether a process's environment holds the server's variables.
std::vector<ProcessRecord> serverTree(const std::vector<ProcessRecord>& table, const TreeRoots& roots,
                                      const std::function<bool(pid_t)>& holdsServerVariables);

// Whether the server's tree has ended, told from its roots alone: the server has been reaped (its exit was
// seen), its process group is empty (`groupEmpty`: no process, not even an ended one, holds its number as
// group), and each of the shell's children is one that serverTree never counts (in the shell's own group,
// a detached launch, or of a session that a launch among the shell's children leads). Then serverTree
// would find no member, and the process table, a read per process of the system, need not be read. False
// means "read the table": a child may be a member.
bool serverTreeEndedByItsRoots(const TreeRoots& roots, bool groupEmpty,
                               const std::vector<ProcessRecord>& shellChildren);

// The shell's children, from the lists its threads keep (/proc/self/task/*/children), or from the whole
// process table where the kernel keeps no such lists. Ended ones included.
std::vector<ProcessRecord> readShellChildren();

// Makes the shell the reaper of the orphans of its descendants (PR_SET_CHILD_SUBREAPER). Once per process;
// false if the kernel refused.
bool becomeChildSubreaper();

}  // namespace pellix::host::linux_host
