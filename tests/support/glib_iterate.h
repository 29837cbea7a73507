#pragma once

// Runs a GLib main context in a test until a condition holds, bounded so that a broken test cannot hang.
#include <glib.h>

namespace pellix::test_support {

// Iterates `context`, sleeping while nothing is due, until `done` returns true or `seconds` have passed;
// false when the time ran out.
template <typename Predicate>
bool iterateContextUntil(GMainContext* context, Predicate done, guint seconds) {
  bool expired = false;
  GSource* watchdog = g_timeout_source_new_seconds(seconds);
  g_source_set_callback(
      watchdog,
      [](gpointer flag) {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &expired, nullptr);
  g_source_attach(watchdog, context);
  while (!done() && !expired) g_main_context_iteration(context, TRUE);
  g_source_destroy(watchdog);
  g_source_unref(watchdog);
  return !expired;
}

}  // namespace pellix::test_support
