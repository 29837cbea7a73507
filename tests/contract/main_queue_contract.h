#pragma once

// The contract of the main queue, which every host keeps: tasks run on the main thread in the order they
// were posted, from any thread; delayed tasks by due time, then posting order, never before their delay
// has passed on the queue's own clock.
//
// Instantiate with a type whose objects have
//   host::MainQueue& queue();
//   bool runUntil(const std::function<bool()>& done);  // runs the main loop on this thread until `done`
//                                                      // holds; false when it did not within a bound
// The simulated host's runUntil moves its virtual clock only to the next due task.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "host/main_queue.h"

namespace pellix::testing {

template <typename Host>
class MainQueueContract : public ::testing::Test {
 protected:
  Host host;
};
TYPED_TEST_SUITE_P(MainQueueContract);

TYPED_TEST_P(MainQueueContract, TasksRunInPostingOrderAlsoThosePostedWhileRunning) {
  host::MainQueue& queue = this->host.queue();
  std::vector<int> order;
  queue.async([&] {
    order.push_back(1);
    queue.async([&] { order.push_back(4); });
  });
  queue.async([&] { order.push_back(2); });
  queue.async([&] { order.push_back(3); });
  ASSERT_TRUE(this->host.runUntil([&] { return order.size() == 4; }));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
}

TYPED_TEST_P(MainQueueContract, TasksFromOtherThreadsRunOnTheMainThreadInEachThreadsOrder) {
  host::MainQueue& queue = this->host.queue();
  constexpr int kThreads = 4;
  constexpr int kTasksPerThread = 5'000;
  const std::thread::id mainThread = std::this_thread::get_id();
  std::vector<int> next(kThreads, 0);
  std::atomic<int> ran{0};
  bool allOnMainThread = true;
  bool allInOrder = true;
  // The threads post while the main loop runs, so a post may have to wake it.
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kTasksPerThread; ++i) {
        queue.async([&, t, i] {
          allOnMainThread = allOnMainThread && std::this_thread::get_id() == mainThread;
          allInOrder = allInOrder && next[t] == i;
          next[t] = i + 1;
          ran.fetch_add(1, std::memory_order_relaxed);
        });
      }
    });
  }
  const bool allRan = this->host.runUntil([&] { return ran.load() == kThreads * kTasksPerThread; });
  for (std::thread& poster : posters) poster.join();
  ASSERT_TRUE(allRan) << ran.load() << " tasks ran";
  EXPECT_TRUE(allOnMainThread);
  EXPECT_TRUE(allInOrder);
}

TYPED_TEST_P(MainQueueContract, DelayedTasksRunByDueTimeThenPostingOrderAndNeverEarly) {
  using namespace std::chrono_literals;
  host::MainQueue& queue = this->host.queue();
  std::vector<std::string> order;
  std::vector<std::string> early;
  // now() is the clock the delays count on, so a deadline taken from it and a delayed task agree.
  const auto post = [&](std::chrono::milliseconds delay, std::string name) {
    const host::MainQueue::TimePoint due = queue.now() + delay;
    queue.asyncAfter(delay, [&, due, name] {
      if (queue.now() < due) early.push_back(name);
      order.push_back(name);
    });
  };
  post(120ms, "120a");
  post(40ms, "40a");
  post(40ms, "40b");
  post(80ms, "80");
  post(0ms, "0");
  post(120ms, "120b");
  ASSERT_TRUE(this->host.runUntil([&] { return order.size() == 6; }));
  EXPECT_EQ(order, (std::vector<std::string>{"0", "40a", "40b", "80", "120a", "120b"}));
  EXPECT_TRUE(early.empty()) << ::testing::PrintToString(early);
}

TYPED_TEST_P(MainQueueContract, ATaskPostedFromADelayedTaskRunsAfterThoseAlreadyQueued) {
  using namespace std::chrono_literals;
  host::MainQueue& queue = this->host.queue();
  std::vector<std::string> order;
  queue.asyncAfter(30ms, [&] {
    order.push_back("delayed");
    queue.async([&] { order.push_back("posted by the delayed one"); });
    queue.asyncAfter(30ms, [&] { order.push_back("delayed again"); });
  });
  queue.async([&] { order.push_back("first"); });
  ASSERT_TRUE(this->host.runUntil([&] { return order.size() == 4; }));
  EXPECT_EQ(order, (std::vector<std::string>{"first", "delayed", "posted by the delayed one", "delayed again"}));
}

REGISTER_TYPED_TEST_SUITE_P(MainQueueContract, TasksRunInPostingOrderAlsoThosePostedWhileRunning,
                            TasksFromOtherThreadsRunOnTheMainThreadInEachThreadsOrder,
                            DelayedTasksRunByDueTimeThenPostingOrderAndNeverEarly,
                            ATaskPostedFromADelayedTaskRunsAfterThoseAlreadyQueued);

}  // namespace pellix::testing
