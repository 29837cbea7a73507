#pragma once

#include <glib.h>

#include <chrono>
#include <string>
#include <string_view>

#include "host/linux/glib_ptr.h"
#include "host/linux/nonblocking_writer.h"
#include "host/system.h"

namespace pellix::host::linux_host {

// Standard output, written without ever blocking the main loop (NonBlockingWriter): a line is written as
// far as the output takes it at once, and the rest when the output can take more, watched on the main
// loop. A line that the output takes no byte of for `dropAfter` (nobody reads the pipe) is dropped with a
// note in the error log (which never waits either), and so is one still pending when the console is
// destroyed, after one last attempt. A write that fails (a closed pipe, a full disk) drops the line silently: the
// shell's only line is informative.
class LinuxConsole final : public Console {
 public:
  static constexpr std::chrono::seconds kDefaultDropAfter{10};

  // `fd` is the output, `notes` where dropped text is reported, which must outlive the console; the
  // watches attach to `context` (null: the default main context), which must outlive the console.
  explicit LinuxConsole(ErrorLog& notes, int fd = 1, std::chrono::milliseconds dropAfter = kDefaultDropAfter,
                        GMainContext* context = nullptr);
  // Makes one last attempt to write what is pending, without waiting; reports what remains as dropped.
  ~LinuxConsole() override;
  LinuxConsole(const LinuxConsole&) = delete;
  LinuxConsole& operator=(const LinuxConsole&) = delete;

  void writeLine(std::string_view text) override;
  // Whether text is still waiting for the output to take it.
  bool hasPendingText() const { return !pending_.empty(); }

 private:
  using Progress = NonBlockingWriter::Progress;

  Progress writeWhatFits();
  void watch();
  void armDeadline();
  void stopWatching();
  void drop();
  void onWritable();
  static gboolean onDeadline(gpointer data);

  NonBlockingWriter output_;
  ErrorLog& notes_;
  std::chrono::milliseconds dropAfter_;
  GMainContext* context_;
  std::string pending_;
  GUniquePtr<GSource> deadline_;
};

}  // namespace pellix::host::linux_host
