// The Linux host's own pieces on real GLib: the main queue on a private main context, and the command
// line and URL checks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/linux/command_line.h"
#include "host/linux/glib_main_queue.h"

namespace pellix::host::linux_host {
namespace {

using namespace std::chrono_literals;

// A private main context that the test iterates itself, so nothing else runs on it.
class MainQueueTest : public ::testing::Test {
 protected:
  MainQueueTest() : context_(g_main_context_new()) {}
  ~MainQueueTest() override { g_main_context_unref(context_); }

  // Iterates, sleeping while nothing is due, until `done` holds. A watchdog timer bounds the wait, so
  // a post that fails to wake the loop fails the test instead of hanging it.
  template <typename Predicate>
  void iterateUntil(Predicate done) {
    bool expired = false;
    GSource* watchdog = g_timeout_source_new_seconds(10);
    g_source_set_callback(
        watchdog,
        [](gpointer flag) {
          *static_cast<bool*>(flag) = true;
          return G_SOURCE_REMOVE;
        },
        &expired, nullptr);
    g_source_attach(watchdog, context_);
    while (!done() && !expired) g_main_context_iteration(context_, TRUE);
    g_source_destroy(watchdog);
    g_source_unref(watchdog);
    ASSERT_FALSE(expired) << "the expected tasks did not run";
  }

  // How long the context would sleep in its next poll; -1 means until something wakes it.
  gint nextTimeout() {
    g_main_context_acquire(context_);
    gint priority = 0;
    g_main_context_prepare(context_, &priority);
    gint timeout = 0;
    GPollFD fds[16];
    const gint count = g_main_context_query(context_, priority, &timeout, fds, 16);
    g_main_context_check(context_, priority, fds, count);
    g_main_context_release(context_);
    return timeout;
  }

  GMainContext* context_;
};

TEST_F(MainQueueTest, RunsTasksInPostingOrderIncludingThosePostedWhileRunning) {
  GlibMainQueue queue(context_);
  std::vector<int> order;
  queue.async([&] {
    order.push_back(1);
    queue.async([&] { order.push_back(4); });
  });
  queue.async([&] { order.push_back(2); });
  queue.async([&] { order.push_back(3); });
  iterateUntil([&] { return order.size() == 4; });
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
}

TEST_F(MainQueueTest, TasksFromOtherThreadsRunOnTheContextThreadInEachThreadsOrder) {
  GlibMainQueue queue(context_);
  constexpr int kThreads = 4;
  constexpr int kTasksPerThread = 20'000;
  const std::thread::id mainThread = std::this_thread::get_id();
  std::vector<int> next(kThreads, 0);
  std::atomic<int> ran{0};
  bool allOnMainThread = true;
  bool allInOrder = true;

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
  iterateUntil([&] { return ran.load() == kThreads * kTasksPerThread; });
  for (std::thread& poster : posters) poster.join();
  EXPECT_TRUE(allOnMainThread);
  EXPECT_TRUE(allInOrder);
}

TEST_F(MainQueueTest, DelayedTasksRunByDueTimeThenPostingOrderAndNeverEarly) {
  GlibMainQueue queue(context_);
  std::vector<std::string> order;
  // now() is the clock the delays count on, so a deadline taken from it and a delayed task agree.
  const MainQueue::TimePoint start = queue.now();
  MainQueue::TimePoint ranAt;
  queue.asyncAfter(60ms, [&] {
    order.push_back("60a");
    ranAt = queue.now();
  });
  queue.asyncAfter(20ms, [&] { order.push_back("20"); });
  queue.asyncAfter(60ms, [&] { order.push_back("60b"); });
  queue.asyncAfter(0ms, [&] { order.push_back("0"); });
  iterateUntil([&] { return order.size() == 4; });
  EXPECT_EQ(order, (std::vector<std::string>{"0", "20", "60a", "60b"}));
  EXPECT_GE(ranAt - start, 60ms);
  // The same CLOCK_MONOTONIC as steady_clock, not the wall clock.
  const auto apart = queue.now() - std::chrono::steady_clock::now();
  EXPECT_LT(apart < 0s ? -apart : apart, 1s);
}

TEST_F(MainQueueTest, AnIdleQueueNeverWakesTheLoop) {
  GlibMainQueue queue(context_);
  EXPECT_EQ(nextTimeout(), -1);

  bool ran = false;
  queue.async([&] { ran = true; });
  EXPECT_EQ(nextTimeout(), 0);
  iterateUntil([&] { return ran; });
  EXPECT_EQ(nextTimeout(), -1);

  // A pending delayed task wakes the loop once, when it is due.
  queue.asyncAfter(5s, [] {});
  const gint timeout = nextTimeout();
  EXPECT_GT(timeout, 4000);
  EXPECT_LE(timeout, 5000);
}

TEST_F(MainQueueTest, DestroyingTheQueueDropsTasksNotRun) {
  bool ran = false;
  {
    GlibMainQueue queue(context_);
    queue.async([&] { ran = true; });
    queue.asyncAfter(0ms, [&] { ran = true; });
  }
  while (g_main_context_iteration(context_, FALSE)) {
  }
  EXPECT_FALSE(ran);
}

TEST(UrlFromTextTest, KeepsTheTextAndTheSchemeAsWritten) {
  struct Case {
    const char* text;
    const char* scheme;  // null: refused
  };
  const Case cases[] = {
      {"pellix://x/y?z=1", "pellix"},
      {"PELLIX://Host/Path", "PELLIX"},
      {"quorvane:opaque", "quorvane"},
      {"pellix://a/%2F#frag", "pellix"},
      {"http://[::1]:8080/", "http"},
      {"pellix:", "pellix"},
      {"pellix://x y", nullptr},
      {"pellix://\xc3\xbc", nullptr},
      {"pellix://a/%zz", nullptr},
      {"C:\\path", nullptr},
      {"not a uri", nullptr},
      {"relative/path", nullptr},
      {"-x", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<Url> url = urlFromText(c.text);
    ASSERT_EQ(url.has_value(), c.scheme != nullptr);
    if (!url) continue;
    EXPECT_EQ(url->absoluteString(), c.text);
    EXPECT_EQ(url->scheme(), c.scheme);
  }
}

TEST(CommandLineTest, ReadsRequestsAndLinksInOrder) {
  using Request = CommandLine::Request;
  struct Case {
    std::vector<std::string> arguments;
    Request request;
    std::vector<std::string> links;
  };
  const Case cases[] = {
      {{}, Request::kStart, {}},
      {{"pellix://a", "quorvane://b", "pellix://c"}, Request::kStart, {"pellix://a", "quorvane://b", "pellix://c"}},
      {{"--", "pellix://a"}, Request::kStart, {"pellix://a"}},
      {{"--open"}, Request::kOpenAction, {}},
      {{"--quit"}, Request::kQuitAction, {}},
      {{"--help"}, Request::kHelp, {}},
      {{"-h"}, Request::kHelp, {}},
      {{"--version"}, Request::kVersion, {}},
      {{"--help", "not a uri"}, Request::kHelp, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    const CommandLine command = parseCommandLine(c.arguments);
    EXPECT_EQ(command.request, c.request) << command.text;
    EXPECT_EQ(command.links, c.links);
    EXPECT_FALSE(command.service);
  }
  EXPECT_TRUE(parseCommandLine({"--gapplication-service"}).service);
}

TEST(CommandLineTest, RefusesTheWholeCallForAnyBadArgument) {
  const std::vector<std::vector<std::string>> cases = {
      {"--bogus"},
      {"-x"},
      {"not a uri"},
      {"pellix://ok", "plainword"},
      {"pellix://ok", "--", "-x"},
      {"-"},
      {"pellix://x y"},
      {"--open", "--quit"},
      {"--quit", "pellix://x"},
      {"--open", "pellix://x"},
      {"--gapplication-service", "pellix://x"},
      {"--=pellix://x"},  // GOption would hand "pellix://x" on as a remaining argument
      {"--quit=now"},     // GOption would take these as the flag and drop the value
      {"--open=1"},
      {"--help=x"},
      {"--version=2"},
      {"--gapplication-service=yes"},
  };
  for (const auto& arguments : cases) {
    SCOPED_TRACE(testing::PrintToString(arguments));
    const CommandLine command = parseCommandLine(arguments);
    EXPECT_EQ(command.request, CommandLine::Request::kRefused);
    EXPECT_TRUE(command.links.empty());
    EXPECT_EQ(command.text.rfind("pellix: ", 0), 0u) << command.text;
  }
  EXPECT_NE(parseCommandLine({"plainword"}).text.find("'plainword' is not a link"), std::string::npos);
}

TEST(CommandLineTest, HelpNamesTheDesktopActions) {
  const std::string help = parseCommandLine({"--help"}).text;
  EXPECT_NE(help.find("--open"), std::string::npos);
  EXPECT_NE(help.find("--quit"), std::string::npos);
  EXPECT_EQ(help.find("gapplication-service"), std::string::npos);
}

}  // namespace
}  // namespace pellix::host::linux_host
