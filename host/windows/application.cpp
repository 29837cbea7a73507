#include "host/windows/application.h"

#include <objbase.h>
#include <shobjidl.h>
#include <windowsx.h>

#include <mutex>

#include "host/localized.h"
#include "host/shared/access_keys.h"
#include "host/windows/resources.h"
#include "host/windows/windows_text.h"

namespace pellix::host::windows_host {

namespace {

constexpr wchar_t kWindowClass[] = L"PellixApplication";
constexpr UINT kTrayMessage = WM_APP + 10;
constexpr UINT kTrayIconId = 1;
// How long the end of the session waits for the orderly quit before it lets Windows go on: about what
// Windows waits for an answer before it names the program as one that keeps the session from ending.
constexpr DWORD kEndSessionWait = 5000;
// A closed console ends the process about 5 s after the event; the handler gives back a little earlier.
constexpr DWORD kConsoleCloseWait = 4500;

// The console handler runs on a thread of its own, and Windows hands it no context: it reaches the
// application only through these.
// NOLINTBEGIN(cppcoreguidelines-avoid-non-const-global-variables)
std::mutex consoleMutex;
WindowsApplication* consoleApplication = nullptr;  // guarded by consoleMutex; read unguarded on the main thread
WindowsMainQueue* consoleQueue = nullptr;          // guarded by consoleMutex
HANDLE consoleEnded = nullptr;                     // guarded by consoleMutex
// NOLINTEND(cppcoreguidelines-avoid-non-const-global-variables)

// The program's own icon (its resources), or Windows' generic one for a build without them.
HICON applicationIcon() {
  const HICON icon = LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(PELLIX_ICON));
  return icon != nullptr ? icon : LoadIconW(nullptr, IDI_APPLICATION);
}

}  // namespace

std::vector<std::wstring> trayMenuTitles(const std::vector<MenuItem>& items) {
  const std::vector<std::size_t> accessKeys = accessKeyPositions(items);
  std::vector<std::wstring> titles;
  titles.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    titles.push_back(items[i].separator ? std::wstring() : widen(markAccessKey(items[i].title, accessKeys[i], '&')));
  }
  return titles;
}

WindowsApplication::WindowsApplication(WindowsMainQueue& queue)
    : queue_(queue), ended_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
  // ShellExecuteW may hand the URL to a COM handler, which wants a single-threaded apartment.
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  // The Start-menu shortcut carries the same id: Windows then shows this process under Pellix's name and
  // icon.
  SetCurrentProcessExplicitAppUserModelID(PELLIX_APP_USER_MODEL_ID);
  const HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW windowClass{};
  windowClass.cbSize = sizeof(windowClass);
  windowClass.lpfnWndProc = &WindowsApplication::windowProcedure;
  windowClass.hInstance = instance;
  windowClass.lpszClassName = kWindowClass;
  RegisterClassExW(&windowClass);
  // Never shown, and without a title, so that nothing finds it by the alert's title.
  window_ =
      CreateWindowExW(WS_EX_TOOLWINDOW, kWindowClass, L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, instance, nullptr);
  if (window_ != nullptr) SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  taskbarCreated_ = RegisterWindowMessageW(L"TaskbarCreated");

  {
    const std::lock_guard<std::mutex> lock(consoleMutex);
    consoleApplication = this;
    consoleQueue = &queue_;
    consoleEnded = ended_.get();
  }
  SetConsoleCtrlHandler(&WindowsApplication::consoleControl, TRUE);
}

WindowsApplication::~WindowsApplication() {
  SetConsoleCtrlHandler(&WindowsApplication::consoleControl, FALSE);
  {
    const std::lock_guard<std::mutex> lock(consoleMutex);
    consoleApplication = nullptr;
    consoleQueue = nullptr;
    consoleEnded = nullptr;
  }
  if (trayShown_) Shell_NotifyIconW(NIM_DELETE, &tray_);
  if (window_ != nullptr) {
    SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
    DestroyWindow(window_);
  }
  CoUninitialize();
}

void WindowsApplication::run() {
  if (ended()) return;
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}

void WindowsApplication::endRunImpl() {
  SetEvent(ended_.get());
  // Also ends an alert that is up: a modal loop that sees WM_QUIT closes its box and posts WM_QUIT again.
  PostQuitMessage(0);
}

void WindowsApplication::runModalAlertImpl(const std::string& messageText, const std::string& informativeText) {
  const std::wstring text = widen(messageText + "\n\n" + informativeText);
  queue_.hold(true);
  MessageBoxW(nullptr, text.c_str(), L"Pellix", MB_OK | MB_ICONERROR | MB_SETFOREGROUND | MB_TOPMOST);
  queue_.hold(false);
}

void WindowsApplication::openUrlImpl(const Url& url) {
  const std::wstring text = widen(url.absoluteString());
  ShellExecuteW(nullptr, L"open", text.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

void WindowsApplication::setMainMenuImpl(const Menu& /*menu*/) {
  // The menu is built from mainMenu() each time it is shown; here the icon only has to be there.
  if (!trayShown_) addTrayIcon();
}

void WindowsApplication::addTrayIcon() {
  if (window_ == nullptr) return;
  tray_ = NOTIFYICONDATAW{};
  tray_.cbSize = sizeof(tray_);
  tray_.hWnd = window_;
  tray_.uID = kTrayIconId;
  tray_.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  tray_.uCallbackMessage = kTrayMessage;
  tray_.hIcon = applicationIcon();
  wcsncpy_s(tray_.szTip, L"Pellix", _TRUNCATE);
  trayShown_ = Shell_NotifyIconW(NIM_ADD, &tray_) != FALSE;
  // Version 4: the keyboard reaches the icon too (NIN_KEYSELECT, and WM_CONTEXTMENU from Shift+F10 or the
  // menu key), and each notification carries the point to show the menu at.
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-union-access): the Win32 structure holds the version in a union
  tray_.uVersion = NOTIFYICON_VERSION_4;
  if (trayShown_) Shell_NotifyIconW(NIM_SETVERSION, &tray_);
}

void WindowsApplication::showTrayMenu(POINT at) {
  const HMENU menu = CreatePopupMenu();
  if (menu == nullptr) return;
  const std::vector<MenuItem>& items = mainMenu().items;
  const std::vector<std::wstring> titles = trayMenuTitles(items);
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (items[i].separator) {
      AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    } else {
      AppendMenuW(menu, MF_STRING, static_cast<UINT_PTR>(i + 1), titles[i].c_str());
    }
  }
  // Without being the foreground window, the menu would not close when the user clicks elsewhere.
  SetForegroundWindow(window_);
  const auto chosen = static_cast<UINT>(TrackPopupMenu(
      menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON | TPM_BOTTOMALIGN, at.x, at.y, 0, window_, nullptr));
  PostMessageW(window_, WM_NULL, 0, 0);
  DestroyMenu(menu);
  if (chosen > 0) chooseMenuItem(chosen - 1);
}

void WindowsApplication::pumpUntilEnded(DWORD milliseconds) {
  const ULONGLONG deadline = GetTickCount64() + milliseconds;
  while (!ended()) {
    const ULONGLONG now = GetTickCount64();
    if (now >= deadline) return;
    MsgWaitForMultipleObjectsEx(0, nullptr, static_cast<DWORD>(deadline - now), QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      if (message.message == WM_QUIT) {
        // For the loop in run().
        PostQuitMessage(static_cast<int>(message.wParam));
        return;
      }
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
  }
}

LRESULT WindowsApplication::handle(UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == kTrayMessage) {
    // Version 4: the event in the low word of lParam; the icon's point (for the keyboard) or the mouse's
    // in wParam, in screen coordinates.
    switch (LOWORD(lParam)) {
      case NIN_SELECT:
      case NIN_KEYSELECT:
        performMenuAction(MenuAction::kOpenPellix);
        break;
      case WM_CONTEXTMENU:
        showTrayMenu(POINT{GET_X_LPARAM(wParam), GET_Y_LPARAM(wParam)});
        break;
      default:
        break;
    }
    return 0;
  }
  if (message == taskbarCreated_ && taskbarCreated_ != 0) {
    // Explorer restarted: the icon is gone with the old taskbar.
    if (trayShown_) {
      trayShown_ = false;
      addTrayIcon();
    }
    return 0;
  }
  switch (message) {
    case WM_QUERYENDSESSION:
      // Only a question: another program may still cancel the end of the session, and then Pellix runs on.
      return TRUE;
    case WM_ENDSESSION:
      // wParam FALSE: the end of the session was cancelled.
      if (wParam != FALSE && !ended()) {
        // Once this returns, Windows may end the process at any moment; the server gets what time
        // Windows allows to finish, with a reason shown while it takes it.
        ShutdownBlockReasonCreate(window_, widen(localized("Pellix is stopping its server")).c_str());
        terminate();
        pumpUntilEnded(kEndSessionWait);
        ShutdownBlockReasonDestroy(window_);
      }
      return 0;
    case WM_CLOSE:
      // Hidden and never closed by the user; a program that asks it to close asks Pellix to quit.
      terminate();
      return 0;
    default:
      return DefWindowProcW(window_, message, wParam, lParam);
  }
}

LRESULT CALLBACK WindowsApplication::windowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* self = reinterpret_cast<WindowsApplication*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (self == nullptr) return DefWindowProcW(window, message, wParam, lParam);
  return self->handle(message, wParam, lParam);
}

BOOL WINAPI WindowsApplication::consoleControl(DWORD event) {
  HANDLE ended = nullptr;
  {
    const std::lock_guard<std::mutex> lock(consoleMutex);
    if (consoleQueue == nullptr) return FALSE;
    // Looked up again on the main thread: the application may be gone by the time the task runs.
    consoleQueue->async([] {
      if (consoleApplication != nullptr) consoleApplication->terminate();
    });
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) return TRUE;
    DuplicateHandle(GetCurrentProcess(), consoleEnded, GetCurrentProcess(), &ended, SYNCHRONIZE, FALSE, 0);
  }
  // Closing the console, logging off, shutting down: the process ends when this returns, so it waits for
  // the orderly quit, as long as Windows lets it.
  if (ended != nullptr) {
    WaitForSingleObject(ended, kConsoleCloseWait);
    CloseHandle(ended);
  }
  return TRUE;
}

}  // namespace pellix::host::windows_host
