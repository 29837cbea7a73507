#pragma once

// Which processes belong to the server's tree, from what /proc tells of every process, and the hooks
// that keep other programs the shell starts (the web browser) out of it.
//
// The shell makes itself a child subreaper when it launches the server, so a process of the server's
// tree whose parent ends is handed to the shell rather than to PID 1: the shell can still find, stop and
// reap it. A process of the browser's tree whose parent ends comes to the shell the same way, and must
// never be taken for the server's: the rule below keeps it out.

#include <sys/types.h>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace pellix::host::linux_host {

// Records a program that the shell started in a session of its own (the web browser): that process,
// and every process of the session it leads, is never counted in the server's tree, never signalled and
// never reaped here, and its launcher stays responsible for reaping it (a GLib child watch does, also
// for a process re-parented to the shell). Also reaps the processes that were left to the shell and have
// ended since (see reapEndedOrphans). Main thread only.
void noteDetachedLaunch(pid_t pid);

// Reaps every child of the shell that has ended, other than the ones whose launcher reaps them: the
// server (GLib's child watch) and the programs passed to noteDetachedLaunch. Ended processes that were
// left to the shell stay zombies until then; a moment when the shell acts anyway
// (a browser launch, the quit) is a good one, so reaping costs no wake-up of its own. Main thread only.
void reapEndedOrphans();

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
  std::set<pid_t> detachedLaunches;           // see noteDetachedLaunch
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

// The process ids that noteDetachedLaunch recorded.
const std::set<pid_t>& detachedLaunches();
// The servers whose exit GLib watches: reapEndedOrphans leaves them to it.
void noteWatchedChild(pid_t pid);
void forgetWatchedChild(pid_t pid);

}  // namespace pellix::host::linux_host
