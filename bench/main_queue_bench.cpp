// Throughput of the main queue on GLib: tasks posted from another thread (the way the output reader
// posts chunks) and from the main thread, beside the plain GLib way of one idle source per task.
//
//   main_queue_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <glib.h>

#include <atomic>
#include <thread>

#include "host/linux/main_queue.h"

namespace {

using pellix::host::linux_host::LinuxMainQueue;

constexpr int kTasks = 100'000;

void runUntil(GMainContext* context, const std::atomic<int>& ran, int count) {
  while (ran.load(std::memory_order_acquire) < count) g_main_context_iteration(context, TRUE);
}

void BM_MainQueueFromOtherThread(benchmark::State& state) {
  GMainContext* context = g_main_context_new();
  {
    LinuxMainQueue queue(context);
    for (auto _ : state) {
      std::atomic<int> ran{0};
      std::thread poster([&] {
        for (int i = 0; i < kTasks; ++i) queue.async([&] { ran.fetch_add(1, std::memory_order_release); });
      });
      runUntil(context, ran, kTasks);
      poster.join();
    }
  }
  g_main_context_unref(context);
  state.SetItemsProcessed(state.iterations() * kTasks);
}
BENCHMARK(BM_MainQueueFromOtherThread)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MainQueueFromMainThread(benchmark::State& state) {
  GMainContext* context = g_main_context_new();
  {
    LinuxMainQueue queue(context);
    for (auto _ : state) {
      std::atomic<int> ran{0};
      for (int i = 0; i < kTasks; ++i) queue.async([&] { ran.fetch_add(1, std::memory_order_release); });
      runUntil(context, ran, kTasks);
    }
  }
  g_main_context_unref(context);
  state.SetItemsProcessed(state.iterations() * kTasks);
}
BENCHMARK(BM_MainQueueFromMainThread)->Unit(benchmark::kMillisecond)->UseRealTime();

// The baseline: g_main_context_invoke_full from another thread makes one idle source per task.
void BM_IdleSourcePerTaskFromOtherThread(benchmark::State& state) {
  GMainContext* context = g_main_context_new();
  for (auto _ : state) {
    std::atomic<int> ran{0};
    std::thread poster([&] {
      for (int i = 0; i < kTasks; ++i) {
        g_main_context_invoke_full(
            context, G_PRIORITY_DEFAULT,
            [](gpointer counter) {
              static_cast<std::atomic<int>*>(counter)->fetch_add(1, std::memory_order_release);
              return G_SOURCE_REMOVE;
            },
            &ran, nullptr);
      }
    });
    runUntil(context, ran, kTasks);
    poster.join();
  }
  g_main_context_unref(context);
  state.SetItemsProcessed(state.iterations() * kTasks);
}
BENCHMARK(BM_IdleSourcePerTaskFromOtherThread)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
