#include "host/linux/glib_log.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <utility>

#include "host/linux/nonblocking_writer.h"

namespace pellix::host::linux_host {

namespace {

// Where GLib's writer, on whatever thread logs, finds the route.
struct RouteState {
  // Guards `route`. Recursive: what the error log does may log again on the same thread (GLib itself
  // hands such a nested message to its fallback writer).
  std::recursive_mutex mutex;
  GLibLogRoute* route = nullptr;
  bool installed = false;  // main thread only
};

RouteState& routeState() {
  static RouteState state;
  return state;
}

// The one try on standard error that a message gets without a route, or before GLib ends the process.
void writeOnce(std::string_view line) {
  NonBlockingWriter output(2);
  std::string text = std::string(line) + "\n";
  bool progressed = false;
  output.writeSome(text, progressed);
}

void deliver(std::string_view line, bool fatal) {
  while (!line.empty() && line.front() == '\n') line.remove_prefix(1);
  while (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (line.empty()) return;
  RouteState& state = routeState();
  const std::lock_guard<std::recursive_mutex> guard(state.mutex);
  if (state.route != nullptr) {
    state.route->write(line, fatal);
  } else {
    writeOnce(line);
  }
}

GLogWriterOutput writeMessage(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer /*data*/) {
  const char* domain = nullptr;
  for (gsize i = 0; i < count; ++i) {
    if (std::strcmp(fields[i].key, "GLIB_DOMAIN") == 0 && fields[i].length < 0) {
      domain = static_cast<const char*>(fields[i].value);
    }
  }
  // Debug and informational messages only when G_MESSAGES_DEBUG asks for them, as GLib's own writer does.
  if (g_log_writer_default_would_drop(level, domain)) return G_LOG_WRITER_HANDLED;
  const GUniquePtr<gchar> text(g_log_writer_format_fields(level, fields, count, FALSE));
  if (text) deliver(text.get(), (level & (G_LOG_FLAG_FATAL | G_LOG_LEVEL_ERROR)) != 0);
  return G_LOG_WRITER_HANDLED;
}

void writePrinterr(const gchar* text) { deliver(text != nullptr ? text : "", false); }

}  // namespace

GLibLogRoute::GLibLogRoute(ErrorLog& errors, GMainContext* context) : errors_(errors), mainThread_(pthread_self()) {
  int wake[2];
  if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) == 0) {
    wakeRead_.reset(wake[0]);
    wakeWrite_.reset(wake[1]);
    wakeSource_.reset(g_unix_fd_source_new(wakeRead_.get(), G_IO_IN));
    g_source_set_callback(wakeSource_.get(), G_SOURCE_FUNC(&GLibLogRoute::onQueued), this, nullptr);
    g_source_attach(wakeSource_.get(), context);
  }
  RouteState& state = routeState();
  const std::lock_guard<std::recursive_mutex> guard(state.mutex);
  state.route = this;
  if (!std::exchange(state.installed, true)) {
    g_log_set_writer_func(&writeMessage, nullptr, nullptr);
    g_set_printerr_handler(&writePrinterr);
  }
}

GLibLogRoute::~GLibLogRoute() {
  {
    RouteState& state = routeState();
    const std::lock_guard<std::recursive_mutex> guard(state.mutex);
    if (state.route == this) state.route = nullptr;
  }
  wakeSource_.reset();
  writeQueued();
}

void GLibLogRoute::write(std::string_view line, bool fatal) {
  if (pthread_equal(pthread_self(), mainThread_) != 0) {
    // Earlier messages of other threads first.
    writeQueued();
    errors_.writeLine(line);
    return;
  }
  bool wake = false;
  {
    const std::lock_guard<std::mutex> guard(mutex_);
    if (queued_.size() + line.size() + 1 > kQueueBound) {
      ++droppedLines_;
    } else {
      wake = queued_.empty();
      queued_.append(line);
      queued_.push_back('\n');
    }
  }
  if (fatal) writeOnce(line);
  // One byte per batch; a full pipe is readable already.
  if (wake && wakeWrite_) {
    [[maybe_unused]] const ssize_t written = ::write(wakeWrite_.get(), "x", 1);
  }
}

gboolean GLibLogRoute::onQueued(gint fd, GIOCondition /*condition*/, gpointer data) {
  char bytes[64];
  while (read(fd, bytes, sizeof(bytes)) > 0) {
  }
  static_cast<GLibLogRoute*>(data)->writeQueued();
  return G_SOURCE_CONTINUE;
}

void GLibLogRoute::writeQueued() {
  std::string lines;
  std::size_t dropped = 0;
  {
    const std::lock_guard<std::mutex> guard(mutex_);
    lines = std::exchange(queued_, {});
    dropped = std::exchange(droppedLines_, 0);
  }
  for (std::size_t start = 0; start < lines.size();) {
    const std::size_t end = lines.find('\n', start);
    errors_.writeLine(std::string_view(lines).substr(start, end - start));
    start = end + 1;
  }
  if (dropped > 0) {
    errors_.writeLine("pellix: dropped " + std::to_string(dropped) +
                      (dropped == 1 ? " message of GLib" : " messages of GLib") +
                      " that came faster than they could be kept");
  }
}

}  // namespace pellix::host::linux_host
