#include "host/linux/console.h"

#include <algorithm>
#include <string>

namespace pellix::host::linux_host {

LinuxConsole::LinuxConsole(ErrorLog& notes, int fd, std::chrono::milliseconds dropAfter, GMainContext* context)
    : output_(fd, context), notes_(notes), dropAfter_(dropAfter), context_(context) {}

LinuxConsole::~LinuxConsole() {
  stopWatching();
  if (!pending_.empty() && writeWhatFits() == Progress::kWaiting) drop();
}

void LinuxConsole::writeLine(std::string_view text) {
  pending_.append(text);
  pending_.push_back('\n');
  // Text already waiting goes first; the watch writes this line after it.
  if (output_.watching()) return;
  if (writeWhatFits() == Progress::kWaiting) watch();
}

LinuxConsole::Progress LinuxConsole::writeWhatFits() {
  bool progressed = false;
  const Progress progress = output_.writeSome(pending_, progressed);
  if (progress == Progress::kFailed) pending_.clear();
  // The output took some: the reader is there, only slow. It gets the whole time again.
  if (progress == Progress::kWaiting && progressed && deadline_) armDeadline();
  return progress;
}

void LinuxConsole::watch() {
  output_.watch([this] { onWritable(); });
  armDeadline();
}

void LinuxConsole::armDeadline() {
  deadline_.reset(g_timeout_source_new(static_cast<guint>(dropAfter_.count())));
  g_source_set_callback(deadline_.get(), &LinuxConsole::onDeadline, this, nullptr);
  g_source_attach(deadline_.get(), context_);
}

void LinuxConsole::stopWatching() {
  output_.stopWatching();
  deadline_.reset();
}

void LinuxConsole::drop() {
  std::string text = pending_;
  pending_.clear();
  if (!text.empty() && text.back() == '\n') text.pop_back();
  std::replace(text.begin(), text.end(), '\n', ' ');
  notes_.writeLine("pellix: standard output is not being read; dropped: " + text);
}

void LinuxConsole::onWritable() {
  if (writeWhatFits() != Progress::kWaiting) stopWatching();
}

gboolean LinuxConsole::onDeadline(gpointer data) {
  auto* self = static_cast<LinuxConsole*>(data);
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
