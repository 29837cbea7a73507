/*
 * Locates the program's resources, checks files, and queues error lines for a non-blocking output.
 * In the log, writeLine appends to pending_ and calls writeWhatFits itself only while no watch is
 * set; otherwise the watch's callback does. Both change pending_ and droppedLines_ without a lock,
 * so they must run on one thread.
 */
#include "host/linux/system.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "host/linux/program_environment.h"

namespace pellix::host::linux_host {

std::optional<std::string> ExecutableBundle::executablePath() const { return resolvedExecutablePath(); }

std::optional<std::string> ExecutableBundle::resourcePath() const {
  const std::optional<std::string> executable = executablePath();
  if (!executable) return std::nullopt;
  // "/opt/pellix/shell" gives "/opt/pellix/resources"; whether that folder exists is not checked.
  return folderOf(*executable) + "/resources";
}

bool LinuxFileSystem::isExecutableFile(const std::string& path) const {
  struct stat status {};
  // Folders usually carry execute bits too, so access alone would accept them.
  if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

bool LinuxFileSystem::fileExists(const std::string& path) const {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0;
}

LinuxErrorLog::LinuxErrorLog(int fd, std::size_t bound, GMainContext* context) : output_(fd, context), bound_(bound) {}

LinuxErrorLog::~LinuxErrorLog() {
  // The watch's callback captures `this`, so it must not outlive the log.
  output_.stopWatching();
  if (pending_.empty()) return;
  bool progressed = false;
  output_.writeSome(pending_, progressed);
}

void LinuxErrorLog::writeLine(std::string_view text) {
  // With a bound of 100 and 90 bytes waiting, 9 bytes plus the newline still fit; 10 are dropped.
  if (!pending_.empty() && pending_.size() + text.size() + 1 > bound_) {
    ++droppedLines_;
    return;
  }
  // Appended whole, and written in as few writes as the output allows, so that lines of other processes
  // sharing the stream rarely cut into it.
  pending_.append(text);
  pending_.push_back('\n');
  // Text already waiting goes first; the watch writes this line after it.
  if (!output_.watching()) writeWhatFits();
}

void LinuxErrorLog::writeWhatFits() {
  for (;;) {
    bool progressed = false;
    switch (output_.writeSome(pending_, progressed)) {
      case NonBlockingWriter::Progress::kFailed:
        pending_.clear();
        droppedLines_ = 0;
        output_.stopWatching();
        return;
      case NonBlockingWriter::Progress::kWaiting:
        if (!output_.watching()) output_.watch([this] { writeWhatFits(); });
        return;
      case NonBlockingWriter::Progress::kDone:
        break;
    }
    if (droppedLines_ == 0) {
      output_.stopWatching();
      return;
    }
    // Zeroed before the note is written, so lines dropped while the note waits are counted for
    // another.
    const std::size_t dropped = std::exchange(droppedLines_, 0);
    pending_ = "pellix: standard error was not being read; dropped " + std::to_string(dropped) +
               (dropped == 1 ? " line\n" : " lines\n");
  }
}

}  // namespace pellix::host::linux_host
