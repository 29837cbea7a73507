#include "host/linux/process_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "host/linux/scoped_fd.h"

namespace pellix::host::linux_host {

namespace {

// The whole of a small /proc file; empty when it cannot be read.
std::string readProcFile(const std::string& path) {
  std::string text;
  const ScopedFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd.get(), buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  return text;
}

bool isDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::optional<ProcessRecord> readProcessRecord(pid_t pid) {
  const std::string stat = readProcFile("/proc/" + std::to_string(pid) + "/stat");
  // "pid (command) state ppid pgrp session tty tpgid flags ... starttime": the command may hold spaces
  // and parentheses, so the fields are counted from the last ')'.
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return std::nullopt;
  std::vector<std::string_view> fields;
  std::string_view rest(stat);
  rest.remove_prefix(close + 2);
  while (!rest.empty() && fields.size() < 20) {
    const std::size_t space = rest.find(' ');
    fields.push_back(rest.substr(0, space));
    if (space == std::string_view::npos) break;
    rest.remove_prefix(space + 1);
  }
  if (fields.size() < 20 || fields[0].size() != 1) return std::nullopt;
  ProcessRecord record;
  record.pid = pid;
  record.state = fields[0][0];
  record.parent = static_cast<pid_t>(std::strtol(std::string(fields[1]).c_str(), nullptr, 10));
  record.group = static_cast<pid_t>(std::strtol(std::string(fields[2]).c_str(), nullptr, 10));
  record.session = static_cast<pid_t>(std::strtol(std::string(fields[3]).c_str(), nullptr, 10));
  record.startTime = std::strtoull(std::string(fields[19]).c_str(), nullptr, 10);
  return record;
}

std::vector<ProcessRecord> readProcessTable() {
  std::vector<ProcessRecord> table;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return table;
  while (const dirent* entry = readdir(proc)) {
    if (!isDigits(entry->d_name)) continue;
    // A process that ended between the listing and the read is simply not there.
    if (auto record = readProcessRecord(static_cast<pid_t>(std::strtol(entry->d_name, nullptr, 10)))) {
      table.push_back(*record);
    }
  }
  closedir(proc);
  return table;
}

bool environmentHoldsAny(pid_t pid, const std::vector<std::string>& entries) {
  if (entries.empty()) return false;
  const std::string environment = readProcFile("/proc/" + std::to_string(pid) + "/environ");
  std::string_view rest(environment);
  while (!rest.empty()) {
    const std::size_t end = rest.find('\0');
    const std::string_view entry = rest.substr(0, end);
    if (std::find(entries.begin(), entries.end(), entry) != entries.end()) return true;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return false;
}

std::vector<ProcessRecord> serverTree(const std::vector<ProcessRecord>& table, const TreeRoots& roots,
                                      const std::function<bool(pid_t)>& holdsServerVariables) {
  const auto startedWithServer = [&](const ProcessRecord& r) { return r.startTime >= roots.serverStart; };
  // The group's number stays taken while the group has a member, so it is the server's group unless the
  // number now belongs to a process that started later, which leads a group of its own.
  const auto holder = std::find_if(table.begin(), table.end(), [&](const auto& r) { return r.pid == roots.server; });
  const bool groupIsServers = holder == table.end() || holder->startTime == roots.serverStart;
  std::map<pid_t, const ProcessRecord*> byNumber;
  for (const ProcessRecord& r : table) byNumber.emplace(r.pid, &r);
  const auto leaderOf = [&](const ProcessRecord& r) -> const ProcessRecord* {
    const auto found = byNumber.find(r.session);
    return found != byNumber.end() ? found->second : nullptr;
  };
  const auto isRoot = [&](const ProcessRecord& r) {
    if (r.pid == roots.shell || !startedWithServer(r)) return false;
    if (r.pid == roots.server) return roots.serverWatched && r.startTime == roots.serverStart;
    if (r.group == roots.server) return groupIsServers;
    if (r.parent != roots.shell) return false;
    // A child of the shell other than the server: one it started itself, or an orphan handed to it.
    if (r.group == roots.shellGroup) return false;
    if (inDetachedLaunch(r, roots, leaderOf(r))) return false;
    const auto known = roots.known.find(r.pid);
    if (known != roots.known.end() && known->second == r.startTime) return true;
    return !r.ended() && holdsServerVariables(r.pid);
  };

  std::multimap<pid_t, std::size_t> children;
  for (std::size_t i = 0; i < table.size(); ++i) children.emplace(table[i].parent, i);

  std::vector<bool> member(table.size(), false);
  std::vector<std::size_t> pending;
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (isRoot(table[i])) {
      member[i] = true;
      pending.push_back(i);
    }
  }
  while (!pending.empty()) {
    const ProcessRecord& parent = table[pending.back()];
    pending.pop_back();
    const auto [first, last] = children.equal_range(parent.pid);
    for (auto it = first; it != last; ++it) {
      const std::size_t child = it->second;
      // A child that started before its listed parent holds a reused number; and the shell is nobody's
      // descendant here.
      if (member[child] || table[child].pid == roots.shell || table[child].startTime < parent.startTime) continue;
      member[child] = true;
      pending.push_back(child);
    }
  }

  std::vector<ProcessRecord> tree;
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (member[i]) tree.push_back(table[i]);
  }
  return tree;
}

bool inDetachedLaunch(const ProcessRecord& process, const TreeRoots& roots, const ProcessRecord* leader) {
  const auto launch = roots.detachedLaunches.find(process.pid);
  if (launch != roots.detachedLaunches.end() && launch->second == process.startTime) return true;
  const auto session = roots.detachedLaunches.find(process.session);
  if (session == roots.detachedLaunches.end() || process.startTime < session->second) return false;
  return leader == nullptr || leader->startTime == session->second;
}

bool serverTreeEndedByItsRoots(const TreeRoots& roots, bool groupEmpty,
                               const std::vector<ProcessRecord>& shellChildren) {
  // With the server reaped, every member is in its group or below a child of the shell (its orphans come to
  // the shell, a subreaper), so these are the roots serverTree starts from, less the server.
  if (roots.serverWatched || !groupEmpty) return false;
  return std::ranges::all_of(shellChildren, [&](const ProcessRecord& child) {
    if (child.group == roots.shellGroup) return true;
    // Only a leader among the shell's children is known here: without it, whoever holds the session's number
    // now is told by the table.
    const auto leader =
        std::ranges::find_if(shellChildren, [&](const ProcessRecord& r) { return r.pid == child.session; });
    return leader != shellChildren.end() && inDetachedLaunch(child, roots, &*leader);
  });
}

bool becomeChildSubreaper() {
  static const bool done = prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0;
  return done;
}

// The shell's children, from the list each of its threads keeps (a few small files, where the whole process
// table would cost a read per process of the system); the whole table when the lists are not there.
std::vector<ProcessRecord> readShellChildren() {
  const pid_t shell = getpid();
  std::vector<ProcessRecord> children;
  DIR* tasks = opendir("/proc/self/task");
  bool listed = tasks != nullptr;
  while (const dirent* task = tasks != nullptr ? readdir(tasks) : nullptr) {
    if (!isDigits(task->d_name)) continue;
    const std::string path = std::string("/proc/self/task/") + task->d_name + "/children";
    if (access(path.c_str(), R_OK) != 0) {
      listed = false;
      break;
    }
    const std::string list = readProcFile(path);
    const char* cursor = list.c_str();
    char* end = nullptr;
    for (long pid = std::strtol(cursor, &end, 10); end != cursor; pid = std::strtol(cursor, &end, 10)) {
      cursor = end;
      if (auto record = readProcessRecord(static_cast<pid_t>(pid))) children.push_back(*record);
    }
  }
  if (tasks != nullptr) closedir(tasks);
  if (listed) return children;
  children.clear();
  for (const ProcessRecord& r : readProcessTable()) {
    if (r.parent == shell) children.push_back(r);
  }
  return children;
}

}  // namespace pellix::host::linux_host
