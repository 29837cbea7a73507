// The display module (libpellix-desktop-ui.so): the alert and the tray on GTK 3 and Ayatana AppIndicator.
// The shell loads it only when a display is named.
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <utility>

#include "host/linux/desktop_ui_module.h"

namespace pellix::host::linux_host {

namespace {

constexpr char kIndicatorId[] = "pellix";
constexpr char kIconName[] = "app.pellix.Pellix";
// A standard themed icon for systems where Pellix's own icon is not installed.
constexpr char kFallbackIconName[] = "applications-internet";

void runEntry(GtkMenuItem* /*item*/, gpointer data) { (*static_cast<std::function<void()>*>(data))(); }

void deleteEntry(gpointer data, GClosure* /*closure*/) { delete static_cast<std::function<void()>*>(data); }

void destroyMenu(GtkWidget* menu) {
  if (menu == nullptr) return;
  gtk_widget_destroy(menu);
  g_object_unref(menu);
}

class GtkDisplayUi final : public DisplayUi {
 public:
  GtkDisplayUi() = default;
  // Releases the tray icon and its menu.
  ~GtkDisplayUi() override {
    if (indicator_ != nullptr) g_object_unref(indicator_);
    destroyMenu(trayMenu_);
  }

  GtkDisplayUi(const GtkDisplayUi&) = delete;
  GtkDisplayUi& operator=(const GtkDisplayUi&) = delete;

  void runAlert(const std::string& messageText, const std::string& informativeText) override;
  void dismissAlert() override;
  void setTrayMenu(std::vector<TrayEntry> entries) override;

 private:
  GtkWidget* dialog_ = nullptr;  // the alert on screen, if any
  AppIndicator* indicator_ = nullptr;
  GtkWidget* trayMenu_ = nullptr;  // a reference of ours, besides the indicator's
};

void GtkDisplayUi::runAlert(const std::string& messageText, const std::string& informativeText) {
  GtkWidget* dialog =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING, GTK_BUTTONS_OK, "%s", messageText.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", informativeText.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), "Pellix");
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  GtkWidget* outer = std::exchange(dialog_, dialog);
  gtk_dialog_run(GTK_DIALOG(dialog));
  dialog_ = outer;
  gtk_widget_destroy(dialog);
}

void GtkDisplayUi::dismissAlert() {
  if (dialog_ != nullptr) gtk_dialog_response(GTK_DIALOG(dialog_), GTK_RESPONSE_DELETE_EVENT);
}

void GtkDisplayUi::setTrayMenu(std::vector<TrayEntry> entries) {
  GtkWidget* menu = gtk_menu_new();
  g_object_ref_sink(menu);
  for (TrayEntry& entry : entries) {
    GtkWidget* item =
        entry.separator ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(entry.title.c_str());
    if (!entry.separator && entry.chosen) {
      g_signal_connect_data(item, "activate", G_CALLBACK(runEntry), new std::function<void()>(std::move(entry.chosen)),
                            deleteEntry, GConnectFlags{});
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }
  gtk_widget_show_all(menu);

  if (indicator_ == nullptr) {
    const bool ownIcon = gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), kIconName) != FALSE;
    indicator_ = app_indicator_new(kIndicatorId, ownIcon ? kIconName : kFallbackIconName,
                                   APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_title(indicator_, "Pellix");
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  }
  app_indicator_set_menu(indicator_, GTK_MENU(menu));
  destroyMenu(std::exchange(trayMenu_, menu));
}

}  // namespace

}  // namespace pellix::host::linux_host

extern "C" __attribute__((visibility("default"))) pellix::host::linux_host::DisplayUi* pellix_desktop_ui_new() {
  if (gtk_init_check(nullptr, nullptr) == FALSE) return nullptr;
  return new pellix::host::linux_host::GtkDisplayUi();
}
