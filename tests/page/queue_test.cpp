#include "page/queue.h"

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace torvane::queue {
namespace {

using namespace std::chrono_literals;

struct Report {
  std::string account;
  bool busy;
  std::string note;
};

// Collects the busy reports in the order they were made.
struct Recorder {
  std::mutex mu;
  std::vector<Report> reports;
  void install(AppState& state) {
    set_busy_hook(state, [this](const std::string& a, bool busy, const std::string& note) {
      std::lock_guard lock(mu);
      reports.push_back({a, busy, note});
    });
  }
  std::vector<Report> take() {
    std::lock_guard lock(mu);
    return reports;
  }
};

// Polls until `pred` holds (a waiter has queued, a task has started...); fails after 5 s.
template <class F>
bool eventually(F pred) {
  for (int i = 0; i < 500; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(WindowLock, TwoTasksReportBusyFreeBusyFreeAndTheSecondStartsAfterTheFirst) {
  AppState state;
  Recorder rec;
  rec.install(state);

  auto first = std::make_optional(acquire_window(state, "A", "một"));
  std::atomic<bool> second_started{false};
  auto second = std::async(std::launch::async, [&] {
    auto guard = acquire_window(state, "A", "hai");
    second_started = true;
  });
  ASSERT_TRUE(eventually([&] { return window_lock_for(state, "A")->waiting() == 1; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(second_started);
  first.reset();
  second.get();
  EXPECT_TRUE(second_started);

  auto reports = rec.take();
  ASSERT_EQ(reports.size(), 4u);
  const std::pair<bool, const char*> expected[] = {
      {true, "một"}, {false, ""}, {true, "hai"}, {false, ""}};
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(reports[i].account, "A");
    EXPECT_EQ(reports[i].busy, expected[i].first);
    EXPECT_EQ(reports[i].note, expected[i].second);
  }
}

TEST(WindowLock, ATryNeverOvertakesAWaiter) {
  AppState state;
  Recorder rec;
  rec.install(state);
  auto holder = std::make_optional(acquire_window(state, "A", "holder"));
  std::promise<void> waiter_got_it;
  std::promise<void> let_go;
  auto waiter = std::async(std::launch::async, [&] {
    auto guard = acquire_window(state, "A", "waiter");
    waiter_got_it.set_value();
    let_go.get_future().wait();
  });
  ASSERT_TRUE(eventually([&] { return window_lock_for(state, "A")->waiting() == 1; }));

  // Busy while held: the try fails and reports nothing.
  EXPECT_FALSE(try_window(state, "A", "loop"));
  // At the release the lock passes straight to the waiter; a try right after still fails.
  holder.reset();
  EXPECT_FALSE(try_window(state, "A", "loop"));
  EXPECT_TRUE(is_window_busy(state, "A"));
  waiter_got_it.get_future().wait();
  let_go.set_value();
  waiter.get();

  EXPECT_FALSE(is_window_busy(state, "A"));
  auto loop = try_window(state, "A", "loop");
  EXPECT_TRUE(loop);
  loop.reset();
  // The failed tries reported nothing.
  std::vector<std::string> notes;
  for (const auto& r : rec.take()) notes.push_back(r.note);
  EXPECT_EQ(notes, (std::vector<std::string>{"holder", "", "waiter", "", "loop", ""}));
}

TEST(WindowLock, AccountsAreIndependentAndLocksOutliveTheirHolders) {
  AppState state;
  EXPECT_FALSE(is_window_busy(state, "A"));  // creates the lock, reports nothing
  auto a = acquire_window(state, "A", "x");
  EXPECT_TRUE(is_window_busy(state, "A"));
  EXPECT_FALSE(is_window_busy(state, "AB"));
  auto moved = std::move(a);  // the guard moves; the lock stays held once
  EXPECT_TRUE(is_window_busy(state, "A"));
  { auto gone = std::move(moved); }
  EXPECT_FALSE(is_window_busy(state, "A"));
  EXPECT_EQ(window_lock_for(state, "A"), window_lock_for(state, "A"));
}

TEST(WindowLock, WaitersAreServedInArrivalOrder) {
  AppState state;
  std::mutex mu;
  std::vector<int> order;
  auto holder = std::make_optional(acquire_window(state, "A", ""));
  std::vector<std::future<void>> tasks;
  for (int i = 0; i < 5; ++i) {
    tasks.push_back(std::async(std::launch::async, [&, i] {
      auto guard = acquire_window(state, "A", "");
      std::lock_guard lock(mu);
      order.push_back(i);
    }));
    // Each waiter joins the line before the next one starts.
    ASSERT_TRUE(eventually([&] { return window_lock_for(state, "A")->waiting() == i + 1u; }));
  }
  holder.reset();
  for (auto& t : tasks) t.get();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

}  // namespace
}  // namespace torvane::queue
