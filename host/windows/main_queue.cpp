/*
 * Runs tasks on the thread that constructs the queue, by way of a message-only window. async()
 * goes through a locked deque and one posted message to runQueued(); asyncAfter() goes through a
 * map of due times and a timer to runDue(); windowProcedure() turns the two messages into those
 * calls. The mutex covers queued_ alone: held_, delayed_ and nextSequence_ are used without a
 * lock, so asyncAfter() and hold() belong on the window's thread.
 */
#include "host/windows/main_queue.h"

#include <stdexcept>

namespace pellix::host::windows_host {

namespace {

constexpr wchar_t kWindowClass[] = L"PellixMainQueue";
constexpr UINT kRunTasks = WM_APP + 1;
constexpr UINT_PTR kTimerId = 1;

}  // namespace

WindowsMainQueue::WindowsMainQueue() {
  const HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW windowClass{};
  windowClass.cbSize = sizeof(windowClass);
  windowClass.lpfnWndProc = &WindowsMainQueue::windowProcedure;
  windowClass.hInstance = instance;
  windowClass.lpszClassName = kWindowClass;
  RegisterClassExW(&windowClass);  // fails harmlessly when a second queue registers it again
  window_ = CreateWindowExW(0, kWindowClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance, nullptr);
  if (window_ == nullptr) throw std::runtime_error("cannot create the main queue's message window");
  // Messages sent while CreateWindowExW runs find a null pointer here and get the default
  // handling.
  SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
}

WindowsMainQueue::~WindowsMainQueue() {
  // Cleared first, so that the messages DestroyWindow sends no longer reach this object.
  SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
  DestroyWindow(window_);
}

void WindowsMainQueue::async(Task task) {
  bool wasEmpty = false;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    wasEmpty = queued_.empty();
    queued_.push_back(std::move(task));
  }
  if (wasEmpty) PostMessageW(window_, kRunTasks, 0, 0);
}

void WindowsMainQueue::asyncAfter(std::chrono::milliseconds delay, Task task) {
  if (delay.count() < 0) delay = std::chrono::milliseconds(0);
  // The sequence number makes each key unique: two tasks due at the same instant are both kept, in
  // posting order.
  delayed_.emplace(std::make_pair(now() + delay, nextSequence_++), std::move(task));
  armTimer();
}

void WindowsMainQueue::hold(bool held) {
  held_ = held;
  if (held) return;
  // runQueued() used up its message without running anything while held, and async() posts none
  // for a deque that is not empty, so the release must post one itself.
  PostMessageW(window_, kRunTasks, 0, 0);
  armTimer();
}

void WindowsMainQueue::armTimer() {
  if (delayed_.empty()) {
    KillTimer(window_, kTimerId);
    return;
  }
  // Rounded up so the timer does not fire before the task is due: 10.2 ms left becomes 11. An
  // overdue task gives a negative wait, which the minimum below raises to 10.
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(delayed_.begin()->first.first - now());
  // SetTimer's own minimum is USER_TIMER_MINIMUM (10 ms); a task due now still goes through the loop.
  const auto milliseconds = static_cast<UINT>(std::max<std::int64_t>(wait.count(), USER_TIMER_MINIMUM));
  SetTimer(window_, kTimerId, milliseconds, nullptr);
}

void WindowsMainQueue::runQueued() {
  if (held_) return;
  // Only the tasks queued now: a task posted while these run posts its own message (the deque was empty).
  std::deque<Task> batch;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    batch.swap(queued_);
  }
  while (!batch.empty()) {
    Task task = std::move(batch.front());
    batch.pop_front();
    task();
    if (held_) {
      // A task held the queue (it shows the alert): what is left goes back in front, in order.
      const std::lock_guard<std::mutex> lock(mutex_);
      queued_.insert(queued_.begin(), std::make_move_iterator(batch.begin()), std::make_move_iterator(batch.end()));
      return;
    }
  }
}

void WindowsMainQueue::runDue() {
  KillTimer(window_, kTimerId);
  while (!held_ && !delayed_.empty() && delayed_.begin()->first.first <= now()) {
    // Taken out of the map before it runs, because the task may itself call asyncAfter() and
    // change what comes first.
    Task task = std::move(delayed_.begin()->second);
    delayed_.erase(delayed_.begin());
    task();
  }
  armTimer();
}

LRESULT CALLBACK WindowsMainQueue::windowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* queue = reinterpret_cast<WindowsMainQueue*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (queue != nullptr) {
    if (message == kRunTasks) {
      queue->runQueued();
      return 0;
    }
    if (message == WM_TIMER && wParam == kTimerId) {
      queue->runDue();
      return 0;
    }
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

}  // namespace pellix::host::windows_host
