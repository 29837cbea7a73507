// StdoutConsole (declared in linux_system.h): the console line, written without blocking the main loop.
#include <fcntl.h>
#include <glib-unix.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>

#include "host/linux/linux_system.h"

namespace pellix::host::linux_host {

namespace {

// A description of its own for the pipe or terminal that `fd` is, non-blocking; -1 for other kinds of
// file or when it cannot be opened (a pipe without a reader, one of another user). Opening a pipe's
// /proc/self/fd entry opens the pipe itself, not a copy.
int openOwnDescription(int fd) {
  struct stat status {};
  if (fstat(fd, &status) != 0 || (!S_ISFIFO(status.st_mode) && !isatty(fd))) return -1;
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  return open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
}

bool isSocket(int fd) {
  struct stat status {};
  return fstat(fd, &status) == 0 && S_ISSOCK(status.st_mode);
}

void writeNote(int fd, const std::string& note) {
  for (std::size_t done = 0; done < note.size();) {
    const ssize_t written = write(fd, note.data() + done, note.size() - done);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    done += static_cast<std::size_t>(written);
  }
}

}  // namespace

StdoutConsole::StdoutConsole(int fd, int notesFd, std::chrono::milliseconds dropAfter, GMainContext* context)
    : fd_(fd), notesFd_(notesFd), dropAfter_(dropAfter), context_(context) {}

StdoutConsole::~StdoutConsole() {
  stopWatching();
  if (!pending_.empty() && writeWhatFits() == Progress::kWaiting) drop();
  if (ownDescription_ != -1) close(ownDescription_);
}

void StdoutConsole::writeLine(std::string_view text) {
  pending_.append(text);
  pending_.push_back('\n');
  // Text already waiting goes first; the watch writes this line after it.
  if (writable_) return;
  if (!probed_) {
    probed_ = true;
    ownDescription_ = openOwnDescription(fd_);
    socket_ = ownDescription_ == -1 && isSocket(fd_);
  }
  if (writeWhatFits() == Progress::kWaiting) watch();
}

StdoutConsole::Progress StdoutConsole::writeWhatFits() {
  bool progressed = false;
  while (!pending_.empty()) {
    const long written = writeWithoutWaiting(pending_.data(), pending_.size());
    if (written < 0) {
      pending_.clear();
      return Progress::kFailed;
    }
    if (written == 0) break;
    pending_.erase(0, static_cast<std::size_t>(written));
    progressed = true;
  }
  if (pending_.empty()) return Progress::kDone;
  // The output took some: the reader is there, only slow. It gets the whole time again.
  if (progressed && deadline_) armDeadline();
  return Progress::kWaiting;
}

// The number of bytes written, 0 when the output takes nothing now, -1 when it failed.
long StdoutConsole::writeWithoutWaiting(const char* data, std::size_t size) {
  ssize_t written = 0;
  if (ownDescription_ != -1) {
    written = write(ownDescription_, data, size);
  } else if (socket_) {
    written = send(fd_, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
  } else {
    pollfd output{.fd = fd_, .events = POLLOUT, .revents = 0};
    if (poll(&output, 1, 0) != 1) return 0;
    // A pipe that poll calls writable takes PIPE_BUF bytes without waiting.
    written = write(fd_, data, std::min<std::size_t>(size, PIPE_BUF));
  }
  if (written >= 0) return written;
  return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
}

void StdoutConsole::watch() {
  const int watched = ownDescription_ != -1 ? ownDescription_ : fd_;
  writable_.reset(g_unix_fd_source_new(watched, static_cast<GIOCondition>(G_IO_OUT | G_IO_ERR | G_IO_HUP)));
  g_source_set_callback(writable_.get(), G_SOURCE_FUNC(&StdoutConsole::onWritable), this, nullptr);
  g_source_attach(writable_.get(), context_);
  armDeadline();
}

void StdoutConsole::armDeadline() {
  deadline_.reset(g_timeout_source_new(static_cast<guint>(dropAfter_.count())));
  g_source_set_callback(deadline_.get(), &StdoutConsole::onDeadline, this, nullptr);
  g_source_attach(deadline_.get(), context_);
}

void StdoutConsole::stopWatching() {
  writable_.reset();
  deadline_.reset();
}

void StdoutConsole::drop() {
  std::string text = pending_;
  pending_.clear();
  if (!text.empty() && text.back() == '\n') text.pop_back();
  std::replace(text.begin(), text.end(), '\n', ' ');
  writeNote(notesFd_, "pellix: standard output is not being read; dropped: " + text + "\n");
}

gboolean StdoutConsole::onWritable(gint /*fd*/, GIOCondition /*condition*/, gpointer data) {
  auto* self = static_cast<StdoutConsole*>(data);
  if (self->writeWhatFits() == Progress::kWaiting) return G_SOURCE_CONTINUE;
  self->stopWatching();
  return G_SOURCE_REMOVE;
}

gboolean StdoutConsole::onDeadline(gpointer data) {
  auto* self = static_cast<StdoutConsole*>(data);
  // One more try first: the output may have room now without the watch having run yet. If it took
  // some, the deadline has been set again.
  const std::size_t before = self->pending_.size();
  const Progress progress = self->writeWhatFits();
  if (progress == Progress::kWaiting && self->pending_.size() < before) return G_SOURCE_REMOVE;
  if (progress == Progress::kWaiting) self->drop();
  self->stopWatching();
  return G_SOURCE_REMOVE;
}

}  // namespace pellix::host::linux_host
