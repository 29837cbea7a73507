#pragma once

// Runs a GLib main context in a test until a condition holds, bounded so that a broken test cannot hang.
#include <glib.h>

#include <chrono>

#include "host/linux/glib_ptr.h"

namespace pellix::test_support {

// Iterates `context` (null: the global default context), sleeping while nothing is due, until `done` returns
// true or `bound` has passed; false when the time ran out first. `done` is called once before the first
// iteration and once after each. A condition that changes outside the context (on another thread, in another
// process) wakes nothing: give it a `tick`, and the context then wakes at least that often to look.
template <typename Predicate>
bool iterateContextUntil(GMainContext* context, Predicate done, std::chrono::milliseconds bound,
                         std::chrono::milliseconds tick = std::chrono::milliseconds::zero()) {
  using host::linux_host::attachSource;
  using host::linux_host::GUniquePtr;
  bool expired = false;
  const GUniquePtr<GSource> watchdog = attachSource(
      g_timeout_source_new(static_cast<guint>(bound.count())),
      [](gpointer flag) {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &expired, context);
  GUniquePtr<GSource> ticks;
  if (tick > std::chrono::milliseconds::zero()) {
    ticks = attachSource(
        g_timeout_source_new(static_cast<guint>(tick.count())), [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; },
        nullptr, context);
  }
  bool met = done();
  while (!met && !expired) {
    g_main_context_iteration(context, TRUE);
    met = done();
  }
  return met;
}

// Runs what is ready on `context` now, without waiting for anything.
inline void iteratePending(GMainContext* context) {
  while (g_main_context_iteration(context, FALSE)) {
  }
}

}  // namespace pellix::test_support
