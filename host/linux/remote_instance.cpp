#include "host/linux/remote_instance.h"

#include <cstdio>
#include <vector>

#include "host/linux/glib_ptr.h"

namespace pellix::host::linux_host {

namespace {
constexpr int kBusCallTimeoutMs = 10'000;
}  // namespace

int quitRunningInstance() {
  GUniquePtr<GError> error;
  const GRefPtr<GDBusConnection> bus = adoptGRef(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, GErrorOut(error)));
  if (!bus) {
    std::fprintf(stderr, "pellix: cannot reach a running Pellix without a D-Bus session bus: %s\n", error->message);
    return 1;
  }
  const GUniquePtr<GVariant> owner(
      g_dbus_connection_call_sync(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "NameHasOwner", g_variant_new("(s)", kApplicationId), G_VARIANT_TYPE("(b)"),
                                  G_DBUS_CALL_FLAGS_NONE, kBusCallTimeoutMs, nullptr, GErrorOut(error)));
  if (!owner) {
    std::fprintf(stderr, "pellix: cannot reach a running Pellix: %s\n", error->message);
    return 1;
  }
  gboolean running = FALSE;
  g_variant_get(owner.get(), "(b)", &running);
  if (!running) {
    std::fprintf(stderr, "pellix: Pellix is not running\n");
    return 0;
  }
  const GUniquePtr<GVariant> reply(
      g_dbus_connection_call_sync(bus.get(), kApplicationId, kApplicationObjectPath, "org.freedesktop.Application",
                                  "ActivateAction", g_variant_new_parsed("(%s, @av [], @a{sv} {})", "quit"), nullptr,
                                  G_DBUS_CALL_FLAGS_NO_AUTO_START, kBusCallTimeoutMs, nullptr, GErrorOut(error)));
  if (!reply) {
    std::fprintf(stderr, "pellix: the running Pellix did not take the request to quit: %s\n", error->message);
    return 1;
  }
  return 0;
}

void handOverToRunningInstance(GApplication* application, const CommandLine& command) {
  if (command.request == CommandLine::Request::kOpenAction) {
    g_action_group_activate_action(G_ACTION_GROUP(application), "open", nullptr);
  } else if (!command.links.empty()) {
    std::vector<GRefPtr<GFile>> files;
    std::vector<GFile*> raw;
    for (const std::string& link : command.links) {
      files.push_back(adoptGRef(g_file_new_for_uri(link.c_str())));
      raw.push_back(files.back().get());
    }
    g_application_open(application, raw.data(), static_cast<gint>(raw.size()), "");
  } else {
    g_application_activate(application);
  }
  // The calls above only queue their messages.
  if (GDBusConnection* connection = g_application_get_dbus_connection(application)) {
    g_dbus_connection_flush_sync(connection, nullptr, nullptr);
  }
}

}  // namespace pellix::host::linux_host
