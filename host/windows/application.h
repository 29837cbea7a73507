#pragma once

// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <atomic>
#include <string>
#include <vector>

#include "host/application.h"
#include "host/windows/main_queue.h"
#include "host/windows/windows_handle.h"

namespace pellix::host::windows_host {

// The tray menu's titles as the menu shows them: '&' before each item's access key (host/shared/access_keys.h),
// a '&' of a title doubled; empty for a separator.
std::vector<std::wstring> trayMenuTitles(const std::vector<MenuItem>& items);

// The application object on Windows. Everything runs on the thread's message loop (run()), which also
// drives the main queue's message-only window. A hidden top-level window of its own (never shown, no
// title) is there because only top-level windows hear what the desktop broadcasts: the end of the session
// (WM_QUERYENDSESSION, WM_ENDSESSION) and a restarted taskbar ("TaskbarCreated", to add the tray icon
// again); it also gets the tray icon's clicks. A click on the icon opens Pellix; the right button shows the
// menu. Ctrl-C, Ctrl-Break and closing the console (SetConsoleCtrlHandler), the end of the session and the
// menu's quit item all go to the one termination handshake. The alert is MessageBoxW, with the main queue
// held while it is up; the URL goes to ShellExecuteW. Main thread only, apart from the console handler.
class WindowsApplication final : public Application {
 public:
  explicit WindowsApplication(WindowsMainQueue& queue);
  ~WindowsApplication() override;

  WindowsApplication(const WindowsApplication&) = delete;
  WindowsApplication& operator=(const WindowsApplication&) = delete;

  // Runs the message loop until the run ends (at once when it has ended already).
  void run();

 private:
  void endRunImpl() override;
  void runModalAlertImpl(const std::string& messageText, const std::string& informativeText) override;
  void openUrlImpl(const Url& url) override;
  void setMainMenuImpl(const Menu& menu) override;

  static LRESULT CALLBACK windowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  static BOOL WINAPI consoleControl(DWORD event);
  LRESULT handle(UINT message, WPARAM wParam, LPARAM lParam);
  void addTrayIcon();
  // The tray's menu, shown at `at` (screen coordinates); runs the chosen item.
  void showTrayMenu(POINT at);
  // Dispatches messages until the run has ended or `milliseconds` have passed.
  void pumpUntilEnded(DWORD milliseconds);

  WindowsMainQueue& queue_;
  HWND window_ = nullptr;
  UINT taskbarCreated_ = 0;
  bool trayShown_ = false;
  NOTIFYICONDATAW tray_{};
  // Set when the run ends: the console handler, on a thread of its own, waits for it.
  UniqueHandle ended_;
};

}  // namespace pellix::host::windows_host
