#pragma once

namespace pellix::host::linux_host {

// Removes every inotify watch of the inotify instances that this process opened itself: the file monitors
// of its libraries (GIO watches the folders of desktop files once it has looked up the browser, GTK its icon
// and settings folders). Returns how many it removed.
//
// Called as a quit begins. The kernel ends an inotify instance that still has watches by waiting for a
// grace period of the marks' SRCU, 8 to 16 ms on these machines, and it does so in the process's exit,
// before its parent sees it end. Watches removed here are freed by the kernel's own worker instead, while
// the server drains; the exit then finds none. The monitors stay as their owners made them and fall silent
// (each gets one IN_IGNORED, which GIO takes as the end of that watch): nothing in a quitting Pellix needs
// to see its desktop files change.
//
// An instance that the program which started Pellix handed down is that program's too: removing its watches
// would end its monitoring. What came through exec is never close-on-exec (exec closed every descriptor
// that was), and nothing here marks a descriptor it did not open; every library of this process opens its
// inotify instance close-on-exec (GIO's IN_CLOEXEC). So only close-on-exec instances are touched. GIO keeps
// its descriptor to itself, so the instances are found in /proc/self/fd.
int removeFileWatches();

}  // namespace pellix::host::linux_host
