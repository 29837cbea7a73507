#pragma once

namespace pellix::host::linux_host {

// Removes every inotify watch that this process holds: the file monitors of its libraries (GIO watches the
// folders of desktop files once it has looked up the browser, GTK its icon and settings folders). Returns
// how many it removed.
//
// Called as a quit begins. The kernel ends an inotify instance that still has watches by waiting for a
// grace period of the marks' SRCU, 8 to 16 ms on these machines, and it does so in the process's exit,
// before its parent sees it end. Watches removed here are freed by the kernel's own worker instead, while
// the server drains; the exit then finds none. The monitors stay as their owners made them and fall silent
// (each gets one IN_IGNORED, which GIO takes as the end of that watch): nothing in a quitting Pellix needs
// to see its desktop files change.
int removeFileWatches();

}  // namespace pellix::host::linux_host
