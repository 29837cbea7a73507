#include "shell/pellix_app.h"

#include <utility>

#include "host/localized.h"

#ifndef PELLIX_DOWNLOAD_SITE
#define PELLIX_DOWNLOAD_SITE "https://pellix.app/download"
#endif

namespace pellix {

PellixApp::PellixApp(host::Host& host)
    : host_(host),
      daemon(host.processes.makeChildProcess()),
      input(host.processes.makePipe()),
      output(host.processes.makePipe()) {}

PellixApp::~PellixApp() = default;

void PellixApp::applicationDidFinishLaunching() {
  host_.application.setMainMenu(makeMainMenu());
  launchServer();
}

host::Menu PellixApp::makeMainMenu() {
  host::Menu menu;
  menu.items.push_back(host::MenuItem{.title = host::localized("Open Pellix"),
                                      .keyEquivalent = "o",
                                      .action = host::MenuAction::kOpenPellix,
                                      .target = [weak = weak_from_this()] {
                                        if (auto self = weak.lock()) self->openPellix();
                                      }});
  menu.items.push_back(host::MenuItem::makeSeparator());
  // No target: the action goes to the application object, which starts the termination handshake.
  menu.items.push_back(host::MenuItem{.title = host::localized("Quit Pellix"),
                                      .keyEquivalent = "q",
                                      .action = host::MenuAction::kTerminate,
                                      .target = {}});
  return menu;
}

void PellixApp::openPellix() {
  if (!endpoint) return;
  host_.application.openUrl(*endpoint);
}

bool PellixApp::applicationShouldHandleReopen(bool /*hasVisibleWindows*/) {
  openPellix();
  return false;
}

void PellixApp::startupError() {
  startupFailed_ = true;
  // From here on the server's output is only drained: nothing in it can change the outcome, and while the
  // alert is up the main queue runs no tasks, so chunks posted for it would only pile up in memory.
  outputIgnored_->store(true, std::memory_order_relaxed);
  host_.application.runModalAlert(
      host::localized("Pellix could not start"),
      host::fillIn(host::localized("Download and reinstall Pellix from %s."), {PELLIX_DOWNLOAD_SITE}));
  host_.application.terminate();
}

}  // namespace pellix
