#include "host/linux/main_queue.h"

#include <utility>

namespace pellix::host::linux_host {

namespace {
// With this many tasks waiting, another thread's post first waits until
// the main thread has run half of them; the poster then goes on in batches rather than task by task.
constexpr std::size_t kMaxReady = 8;
constexpr std::size_t kRoomAgain = kMaxReady / 2;
constexpr std::chrono::milliseconds kMaxRoomWait{100};
}  // namespace

struct LinuxMainQueue::QueueSource {
  GSource base;
  LinuxMainQueue* queue;
};

LinuxMainQueue::LinuxMainQueue(GMainContext* context) {
  // No prepare or check: the source is ready exactly when its ready time has come.
  static GSourceFuncs funcs = {nullptr, nullptr, &LinuxMainQueue::dispatch, nullptr, nullptr, nullptr};
  source_.reset(g_source_new(&funcs, sizeof(QueueSource)));
  reinterpret_cast<QueueSource*>(source_.get())->queue = this;
  g_source_set_name(source_.get(), "pellix main queue");
  g_source_set_ready_time(source_.get(), -1);
  g_source_attach(source_.get(), context);
}

LinuxMainQueue::~LinuxMainQueue() = default;

void LinuxMainQueue::async(Task task) {
  std::unique_lock lock(mutex_);
  if (ready_.size() >= kMaxReady && std::this_thread::get_id() != owner_) {
    room_.wait_for(lock, kMaxRoomWait, [this] { return ready_.size() <= kRoomAgain; });
  }
  ready_.push_back(std::move(task));
  if (!wakeRequested_) {
    wakeRequested_ = true;
    g_source_set_ready_time(source_.get(), 0);
  }
}

void LinuxMainQueue::asyncAfter(std::chrono::milliseconds delay, Task task) {
  const gint64 micros = std::chrono::duration_cast<std::chrono::microseconds>(delay).count();
  const gint64 due = g_get_monotonic_time() + (micros > 0 ? micros : 0);
  std::lock_guard lock(mutex_);
  const auto inserted = delayed_.emplace(due, std::move(task));
  // A queue that is due at once re-arms itself after running; otherwise only a new earliest task
  // moves the ready time.
  if (!wakeRequested_ && inserted == delayed_.begin()) g_source_set_ready_time(source_.get(), due);
}

MainQueue::TimePoint LinuxMainQueue::now() const {
  return TimePoint(std::chrono::microseconds(g_get_monotonic_time()));
}

gboolean LinuxMainQueue::dispatch(GSource* source, GSourceFunc /*callback*/, gpointer /*userData*/) {
  reinterpret_cast<QueueSource*>(source)->queue->runDueTasks();
  return G_SOURCE_CONTINUE;
}

void LinuxMainQueue::runDueTasks() {
  // Only the tasks queued now: tasks they post wait for the next dispatch, so other sources of the
  // loop (signals, D-Bus, the child's exit) keep their turn under a steady stream of posts.
  std::size_t budget = 0;
  {
    std::lock_guard lock(mutex_);
    budget = ready_.size();
  }
  for (; budget > 0; --budget) {
    Task task;
    {
      std::lock_guard lock(mutex_);
      if (ready_.empty()) break;
      task = std::move(ready_.front());
      ready_.pop_front();
      if (ready_.size() == kRoomAgain) room_.notify_all();
    }
    task();
  }

  const gint64 now = g_get_monotonic_time();
  for (;;) {
    Task task;
    {
      std::lock_guard lock(mutex_);
      const auto first = delayed_.begin();
      if (first == delayed_.end() || first->first > now) break;
      task = std::move(first->second);
      delayed_.erase(first);
    }
    task();
  }

  std::lock_guard lock(mutex_);
  rearmLocked();
}

void LinuxMainQueue::rearmLocked() {
  if (!ready_.empty()) {
    wakeRequested_ = true;
    g_source_set_ready_time(source_.get(), 0);
    return;
  }
  wakeRequested_ = false;
  g_source_set_ready_time(source_.get(), delayed_.empty() ? -1 : delayed_.begin()->first);
}

}  // namespace pellix::host::linux_host
