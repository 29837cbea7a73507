// The session module (libpellix-session.so): the instance's name and interfaces on the session bus, and
// the browser launch, on GIO. Loaded by the shell after its server's launch (session_module.h).
#include <gio/gio.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "host/linux/activation_token.h"
#include "host/linux/application_id.h"
#include "host/linux/browser_launcher.h"
#include "host/linux/glib_ptr.h"
#include "host/linux/session_module.h"
#include "host/localized.h"

namespace pellix::host::linux_host {

namespace {

// The interface a desktop uses to start an application, hand it files or URIs, and run its actions.
constexpr char kApplicationInterfaceXml[] =
    "<node>"
    " <interface name='org.freedesktop.Application'>"
    "  <method name='Activate'><arg type='a{sv}' name='platform_data' direction='in'/></method>"
    "  <method name='Open'>"
    "   <arg type='as' name='uris' direction='in'/><arg type='a{sv}' name='platform_data' direction='in'/>"
    "  </method>"
    "  <method name='ActivateAction'>"
    "   <arg type='s' name='action_name' direction='in'/><arg type='av' name='parameter' direction='in'/>"
    "   <arg type='a{sv}' name='platform_data' direction='in'/>"
    "  </method>"
    " </interface>"
    "</node>";

GDBusInterfaceInfo* applicationInterface() {
  // Parsed once and kept for the process's life. GDBus takes the interface as a non-const pointer.
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables)
  static GDBusNodeInfo* const node = g_dbus_node_info_new_for_xml(kApplicationInterfaceXml, nullptr);
  return node->interfaces[0];
}

// The answer to links that do not fit in the queue, and to any work while the instance cannot take it.
constexpr char kTooManyLinksError[] = "app.pellix.Pellix.Error.TooManyLinks";
constexpr char kFailedError[] = "app.pellix.Pellix.Error.Failed";

constexpr guint32 kNameFlagDoNotQueue = 4;
constexpr guint32 kNamePrimaryOwner = 1;

class GioSession final : public Session {
 public:
  GioSession(SessionRequests& requests, ErrorLog& errors) : requests_(requests), errors_(errors) {}

  ~GioSession() override {
    if (!bus_) return;
    if (actionsExport_ != 0) g_dbus_connection_unexport_action_group(bus_.get(), actionsExport_);
    if (objectRegistration_ != 0) g_dbus_connection_unregister_object(bus_.get(), objectRegistration_);
  }

  GioSession(const GioSession&) = delete;
  GioSession& operator=(const GioSession&) = delete;

  void registerOnBus() override;
  void releaseName() override;
  void flush() override {
    if (bus_) g_dbus_connection_flush_sync(bus_.get(), nullptr, nullptr);
  }
  BrowserLaunched openInBrowser(const std::string& uri, const BrowserLaunch& launch) override;
  void prepareBrowser() override;

 private:
  static void onMethodCall(GDBusConnection* connection, const gchar* sender, const gchar* objectPath,
                           const gchar* interfaceName, const gchar* methodName, GVariant* parameters,
                           GDBusMethodInvocation* invocation, gpointer data);
  void handleMethodCall(const gchar* methodName, GVariant* parameters, GDBusMethodInvocation* invocation);
  static void onOpenAction(GSimpleAction* action, GVariant* parameter, gpointer data);
  static void onQuitAction(GSimpleAction* action, GVariant* parameter, gpointer data);
  void addAction(const char* name, GCallback activate);

  SessionRequests& requests_;
  ErrorLog& errors_;
  GRefPtr<GSimpleActionGroup> actions_;
  GRefPtr<GDBusConnection> bus_;
  guint objectRegistration_ = 0;
  guint actionsExport_ = 0;
  bool ownsName_ = false;
};

void GioSession::addAction(const char* name, GCallback activate) {
  const GRefPtr<GSimpleAction> action = adoptGRef(g_simple_action_new(name, nullptr));
  g_signal_connect(action.get(), "activate", activate, this);
  g_action_map_add_action(G_ACTION_MAP(actions_.get()), G_ACTION(action.get()));
}

void GioSession::registerOnBus() {
  GUniquePtr<GError> error;
  bus_ = adoptGRef(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, GErrorOut(error)));
  if (!bus_) {
    errors_.writeLine(
        "pellix: " +
        fillIn(
            localized("cannot connect to the D-Bus session bus (%s); the desktop's requests cannot reach this Pellix"),
            {error ? error->message : localized("no reason given")}));
    return;
  }
  actions_ = adoptGRef(g_simple_action_group_new());
  addAction("open", G_CALLBACK(onOpenAction));
  addAction("quit", G_CALLBACK(onQuitAction));
  // Exported before the name is taken, so that the first message to the name finds them.
  static const GDBusInterfaceVTable vtable = {&GioSession::onMethodCall, nullptr, nullptr, {}};
  objectRegistration_ = g_dbus_connection_register_object(bus_.get(), kApplicationObjectPath, applicationInterface(),
                                                          &vtable, this, nullptr, GErrorOut(error));
  actionsExport_ = g_dbus_connection_export_action_group(bus_.get(), kApplicationObjectPath,
                                                         G_ACTION_GROUP(actions_.get()), GErrorOut(error));
  if (objectRegistration_ == 0 || actionsExport_ == 0) {
    errors_.writeLine(
        "pellix: " + fillIn(localized("cannot serve the desktop's requests on the session bus: %s"), {error->message}));
    return;
  }
  const GUniquePtr<GVariant> reply(
      g_dbus_connection_call_sync(bus_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "RequestName", g_variant_new("(su)", kApplicationId, kNameFlagDoNotQueue),
                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, GErrorOut(error)));
  guint32 result = 0;
  if (reply) g_variant_get(reply.get(), "(u)", &result);
  ownsName_ = result == kNamePrimaryOwner;
  if (!ownsName_) {
    // Only a program that does not take the instance lock (another build, or one in another runtime folder)
    // can hold the name while this process holds the lock.
    errors_.writeLine(
        "pellix: " +
        fillIn(localized("cannot take the name %s on the session bus (%s); the desktop's requests cannot reach this "
                         "Pellix"),
               {kApplicationId, reply ? localized("another program holds it") : error->message}));
  }
}

void GioSession::releaseName() {
  if (!std::exchange(ownsName_, false)) return;
  g_dbus_connection_call(bus_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "ReleaseName", g_variant_new("(s)", kApplicationId), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                         nullptr, nullptr, nullptr);
  // Flushed now, while the server drains, so that the flush at the very end of the quit finds nothing sent
  // since and returns without waiting for the bus's thread (unless a reply went out meanwhile).
  g_dbus_connection_flush(bus_.get(), nullptr, nullptr, nullptr);
}

void GioSession::onMethodCall(GDBusConnection* /*connection*/, const gchar* /*sender*/, const gchar* /*objectPath*/,
                              const gchar* /*interfaceName*/, const gchar* methodName, GVariant* parameters,
                              GDBusMethodInvocation* invocation, gpointer data) {
  static_cast<GioSession*>(data)->handleMethodCall(methodName, parameters, invocation);
}

void GioSession::handleMethodCall(const gchar* methodName, GVariant* parameters, GDBusMethodInvocation* invocation) {
  const std::string method = methodName;
  HandOverWork work;
  if (method == "Open") {
    work.kind = HandOverWork::Kind::kLinks;
    GVariantIter* iter = nullptr;
    g_variant_get(parameters, "(as@a{sv})", &iter, nullptr);
    const GUniquePtr<GVariantIter> uris(iter);
    const gchar* text = nullptr;
    while (g_variant_iter_loop(uris.get(), "&s", &text)) work.links.emplace_back(text);
  } else if (method == "ActivateAction") {
    const gchar* name = nullptr;
    GVariant* values = nullptr;
    g_variant_get(parameters, "(&s@av@a{sv})", &name, &values, nullptr);
    const GUniquePtr<GVariant> valuesOwner(values);
    const std::string action = name;
    if (action != "open" && action != "quit") {
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                            "Pellix has no action '%s'", name);
      return;
    }
    // Neither action takes a parameter; a call that gives one is refused, not run.
    if (g_variant_n_children(values) != 0) {
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                            "The action '%s' takes no parameter", name);
      return;
    }
    work.kind = action == "open" ? HandOverWork::Kind::kOpen : HandOverWork::Kind::kQuit;
  }
  // The platform data is the last argument of each method.
  const GUniquePtr<GVariant> platformData(g_variant_get_child_value(parameters, g_variant_n_children(parameters) - 1));
  const GDBusMessageFlags flags = g_dbus_message_get_flags(g_dbus_method_invocation_get_message(invocation));
  const HandOverReply reply = requests_.serveRequest(work, activationTokenOf(platformData.get()),
                                                     (flags & G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED) == 0);
  if (reply.answer == HandOverAnswer::kRefused) {
    g_dbus_method_invocation_return_dbus_error(invocation, kQuittingError, reply.detail.c_str());
    return;
  }
  // Links are answered once taken: a launch whose links do not fit is told so, and ends with that error.
  if (reply.answer == HandOverAnswer::kTooManyLinks) {
    g_dbus_method_invocation_return_dbus_error(invocation, kTooManyLinksError, reply.detail.c_str());
    return;
  }
  // The instance cannot take work at all (its startup alert is up).
  if (reply.answer == HandOverAnswer::kFailed) {
    g_dbus_method_invocation_return_dbus_error(invocation, kFailedError, reply.detail.c_str());
    return;
  }
  // A quit may have ended the loop meanwhile; the answer still leaves before the process (the shell flushes).
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

void GioSession::onOpenAction(GSimpleAction* /*action*/, GVariant* /*parameter*/, gpointer data) {
  // Reached through org.gtk.Actions, whose platform data a plain action group never sees: an open without a
  // token.
  static_cast<GioSession*>(data)->requests_.serveRequest(HandOverWork{HandOverWork::Kind::kOpen, {}}, std::nullopt,
                                                         true);
}

void GioSession::onQuitAction(GSimpleAction* /*action*/, GVariant* /*parameter*/, gpointer data) {
  static_cast<GioSession*>(data)->requests_.serveRequest(HandOverWork{HandOverWork::Kind::kQuit, {}}, std::nullopt,
                                                         true);
}

BrowserLaunched GioSession::openInBrowser(const std::string& uri, const BrowserLaunch& launch) {
  const GRefPtr<GAppLaunchContext> context = adoptGRef(g_app_launch_context_new());
  for (const std::string& name : launch.unsetVariables) g_app_launch_context_unsetenv(context.get(), name.c_str());
  if (launch.activationToken) passActivationToken(context.get(), *launch.activationToken);
  BrowserLaunched launched;
  launched.pid = openUriInOwnSession(uri, context.get(), &launched.opened);
  return launched;
}

void GioSession::prepareBrowser() {
  // On a worker thread of GIO's, so that the main thread reads the banner the moment it comes; GIO's
  // look-ups hold a lock of their own, so the page's launch waits for this one if it is still running.
  const GRefPtr<GTask> task = adoptGRef(g_task_new(nullptr, nullptr, nullptr, nullptr));
  g_task_run_in_thread(task.get(), [](GTask* /*task*/, gpointer /*source*/, gpointer /*data*/, GCancellable*) {
    const GRefPtr<GAppInfo> handler = adoptGRef(g_app_info_get_default_for_uri_scheme("http"));
  });
}

}  // namespace

}  // namespace pellix::host::linux_host

extern "C" __attribute__((visibility("default"))) pellix::host::linux_host::Session* pellix_session_new(
    pellix::host::linux_host::SessionRequests& requests, pellix::host::ErrorLog& errors) {
  return new pellix::host::linux_host::GioSession(requests, errors);
}
