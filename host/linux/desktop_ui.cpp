#include "host/linux/desktop_ui.h"

#include <glib.h>

#include <cstdio>
#include <utility>

#include "host/linux/module_loader.h"

namespace pellix::host::linux_host {

namespace {

bool isSet(const char* value) { return value != nullptr && *value != '\0'; }

}  // namespace

DesktopUi::DesktopUi() = default;

DesktopUi::~DesktopUi() = default;

bool DesktopUi::start() {
  if (started_) return hasDisplay();
  started_ = true;
  // Without a display, GTK and the libraries it needs are never loaded.
  if (!isSet(g_getenv("DISPLAY")) && !isSet(g_getenv("WAYLAND_DISPLAY"))) return false;
  std::string error;
  const auto factory = reinterpret_cast<DisplayUiFactory>(loadModuleSymbol(kDesktopUiModule, kDesktopUiFactory, error));
  if (factory == nullptr) {
    // A broken installation: the shell still runs, as it does without a display, but says why the tray
    // and the dialogs are missing.
    std::fprintf(stderr, "pellix: no tray and no dialogs: %s\n", error.c_str());
    std::fflush(stderr);
    return false;
  }
  display_.reset(factory());
  return hasDisplay();
}

void DesktopUi::runAlert(const std::string& messageText, const std::string& informativeText) {
  if (!display_) {
    std::fprintf(stderr, "%s\n%s\n", messageText.c_str(), informativeText.c_str());
    std::fflush(stderr);
    return;
  }
  display_->runAlert(messageText, informativeText);
}

void DesktopUi::dismissAlert() {
  if (display_) display_->dismissAlert();
}

void DesktopUi::setTrayMenu(std::vector<TrayEntry> entries) {
  if (display_) display_->setTrayMenu(std::move(entries));
}

}  // namespace pellix::host::linux_host
