// The display module (libpellix-desktop-ui.so): the alert and the tray on GTK 3 and Ayatana AppIndicator.
// The shell loads it only when a display is named.
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <initializer_list>
#include <string>
#include <utility>

#include "host/linux/desktop_ui_module.h"
#include "host/linux/glib_ptr.h"
#include "host/localized.h"

namespace pellix::host::linux_host {

namespace {

constexpr char kIndicatorId[] = "pellix";
constexpr char kIconName[] = "app.pellix.Pellix";
// A standard themed icon for systems where Pellix's own icon is not installed.
constexpr char kFallbackIconName[] = "applications-internet";

// The icon theme folder that holds Pellix's own icon (hicolor/scalable/apps/app.pellix.Pellix.svg) beside the
// running program: `icons` in the bundle the build assembles (Pellix/icons), or the prefix's share/icons in
// an installation or an unpacked .tar.gz (<prefix>/lib/pellix/pellix). Empty when neither holds it; an
// icon in the system's own theme folders is found by name anyway.
std::string ownIconThemeFolder() {
  const GUniquePtr<gchar> executable(g_file_read_link("/proc/self/exe", nullptr));
  if (!executable) return {};
  const GUniquePtr<gchar> folder(g_path_get_dirname(executable.get()));
  const std::string icon = std::string(kIconName) + ".svg";
  for (const char* relative : {"icons", "../../share/icons"}) {
    const GUniquePtr<gchar> theme(g_canonicalize_filename(relative, folder.get()));
    const GUniquePtr<gchar> file(g_build_filename(theme.get(), "hicolor", "scalable", "apps", icon.c_str(), nullptr));
    if (g_file_test(file.get(), G_FILE_TEST_IS_REGULAR)) return theme.get();
  }
  return {};
}

void runEntry(GtkMenuItem* /*item*/, gpointer data) { (*static_cast<std::function<void()>*>(data))(); }

void deleteEntry(gpointer data, GClosure* /*closure*/) { delete static_cast<std::function<void()>*>(data); }

// Destroying the menu drops the references that others (the indicator) hold; the owner drops ours.
void destroyMenu(const GRefPtr<GtkWidget>& menu) {
  if (menu) gtk_widget_destroy(menu.get());
}

class GtkDesktopUi final : public DesktopUi {
 public:
  GtkDesktopUi() = default;
  // Releases the tray icon and its menu.
  ~GtkDesktopUi() override {
    indicator_.reset();
    destroyMenu(trayMenu_);
  }

  GtkDesktopUi(const GtkDesktopUi&) = delete;
  GtkDesktopUi& operator=(const GtkDesktopUi&) = delete;

  void runAlert(const std::string& messageText, const std::string& informativeText) override;
  void dismissAlert() override;
  void setTrayMenu(std::vector<TrayEntry> entries) override;

 private:
  GtkWidget* dialog_ = nullptr;  // the alert on screen, if any; gtk_dialog_run keeps it alive
  GRefPtr<AppIndicator> indicator_;
  GRefPtr<GtkWidget> trayMenu_;  // a reference of ours, besides the indicator's
};

void GtkDesktopUi::runAlert(const std::string& messageText, const std::string& informativeText) {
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

void GtkDesktopUi::dismissAlert() {
  if (dialog_ != nullptr) gtk_dialog_response(GTK_DIALOG(dialog_), GTK_RESPONSE_DELETE_EVENT);
}

void GtkDesktopUi::setTrayMenu(std::vector<TrayEntry> entries) {
  GRefPtr<GtkWidget> menu = adoptGRef(gtk_menu_new());
  GtkWidget* middleClickItem = nullptr;
  for (TrayEntry& entry : entries) {
    GtkWidget* item =
        entry.separator ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_mnemonic(entry.title.c_str());
    if (!entry.separator && entry.middleClick) middleClickItem = item;
    if (!entry.separator && entry.chosen) {
      g_signal_connect_data(item, "activate", G_CALLBACK(runEntry), new std::function<void()>(std::move(entry.chosen)),
                            deleteEntry, GConnectFlags{});
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu.get()), item);
  }
  gtk_widget_show_all(menu.get());

  if (!indicator_) {
    // The tray (over D-Bus) and GTK's own fallback icon both look the name up in the theme folder given.
    const std::string themeFolder = ownIconThemeFolder();
    if (!themeFolder.empty()) gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), themeFolder.c_str());
    const bool ownIcon = gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), kIconName) != FALSE;
    indicator_ = adoptGRef(app_indicator_new(kIndicatorId, ownIcon ? kIconName : kFallbackIconName,
                                             APP_INDICATOR_CATEGORY_APPLICATION_STATUS));
    if (!themeFolder.empty()) app_indicator_set_icon_theme_path(indicator_.get(), themeFolder.c_str());
    // What a screen reader says for the icon (the tray reads it as the icon's accessible description).
    app_indicator_set_icon_full(indicator_.get(), ownIcon ? kIconName : kFallbackIconName,
                                localized("Pellix is running"));
    app_indicator_set_title(indicator_.get(), "Pellix");
    app_indicator_set_status(indicator_.get(), APP_INDICATOR_STATUS_ACTIVE);
  }
  app_indicator_set_menu(indicator_.get(), GTK_MENU(menu.get()));
  // The tray's secondary activation (a middle click on the icon) activates this item of the new menu.
  app_indicator_set_secondary_activate_target(indicator_.get(), middleClickItem);
  destroyMenu(std::exchange(trayMenu_, std::move(menu)));  // the old menu, released at the end of the line
}

}  // namespace

}  // namespace pellix::host::linux_host

extern "C" __attribute__((visibility("default"))) pellix::host::linux_host::DesktopUi* pellix_desktop_ui_new() {
  // The shell has taken the user's locale already, with numbers kept in the "C" form; GTK would take all of it.
  gtk_disable_setlocale();
  if (gtk_init_check(nullptr, nullptr) == FALSE) return nullptr;
  return new pellix::host::linux_host::GtkDesktopUi();
}
