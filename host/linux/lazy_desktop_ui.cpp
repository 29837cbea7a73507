#include "host/linux/lazy_desktop_ui.h"

#include <utility>
#include <vector>

#include "host/linux/module_loader.h"
#include "host/linux/program_environment.h"
#include "host/shared/access_keys.h"

namespace pellix::host::linux_host {

LazyDesktopUi::LazyDesktopUi(ErrorLog& errors) : errors_(errors) {}

LazyDesktopUi::~LazyDesktopUi() = default;

bool LazyDesktopUi::start() {
  if (started_) return hasDisplay();
  started_ = true;
  // Without a display, GTK and the libraries it needs are never loaded.
  if (!displayIsNamed()) return false;
  std::string error;
  const auto factory = reinterpret_cast<DesktopUiFactory>(loadModuleSymbol(kDesktopUiModule, kDesktopUiFactory, error));
  if (factory == nullptr) {
    // A broken installation: the shell still runs, as it does without a display, but says why the tray
    // and the dialogs are missing.
    errors_.writeLine("pellix: no tray and no dialogs: " + error);
    return false;
  }
  display_.reset(factory());
  return hasDisplay();
}

void LazyDesktopUi::runAlert(const std::string& messageText, const std::string& informativeText) {
  if (!display_) {
    errors_.writeLine(messageText);
    errors_.writeLine(informativeText);
    return;
  }
  display_->runAlert(messageText, informativeText);
}

void LazyDesktopUi::dismissAlert() {
  if (display_) display_->dismissAlert();
}

void LazyDesktopUi::setTrayMenu(const Menu& menu, const std::function<void(std::size_t)>& choose) {
  if (!display_) return;
  std::vector<TrayEntry> entries;
  entries.reserve(menu.items.size());
  const std::vector<std::size_t> accessKeys = accessKeyPositions(menu.items);
  for (std::size_t i = 0; i < menu.items.size(); ++i) {
    const MenuItem& item = menu.items[i];
    TrayEntry entry;
    entry.separator = item.separator;
    // GTK underlines the letter after '_' and takes it as the item's access key.
    entry.title = markAccessKey(item.title, accessKeys[i], '_');
    if (!item.separator) entry.chosen = [choose, i] { choose(i); };
    // A middle click on the icon is the tray's way of bringing the application back: it opens the page.
    entry.middleClick = item.action == MenuAction::kOpenPellix;
    entries.push_back(std::move(entry));
  }
  display_->setTrayMenu(std::move(entries));
}

}  // namespace pellix::host::linux_host
