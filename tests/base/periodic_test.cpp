#include "base/periodic.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "base/log.h"

namespace torvane::periodic {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kLong = 1h;       // an interval no test waits out
constexpr auto kPatience = 10s;  // how long a test waits for a pass that should come

// What the passes saw, and a way to wait for them. `hold` keeps the pass it names running until
// released.
struct Passes {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Clock::time_point> starts;
  std::vector<Clock::time_point> ends;
  int hold = -1;  // index of the pass to keep running
  bool released = false;
  int throw_at = -1;  // index of the pass that throws

  std::function<void()> body() {
    return [this] {
      std::unique_lock lock(mu);
      const int index = static_cast<int>(starts.size());
      starts.push_back(Clock::now());
      cv.notify_all();
      if (index == hold) cv.wait(lock, [this] { return released; });
      ends.push_back(Clock::now());
      if (index == throw_at) throw std::runtime_error("boom");
    };
  }
  // True once `n` passes have started.
  bool wait_started(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kPatience, [&] { return starts.size() >= n; });
  }
  void release() {
    {
      std::lock_guard lock(mu);
      released = true;
    }
    cv.notify_all();
  }
  std::size_t count() {
    std::lock_guard lock(mu);
    return starts.size();
  }
};

std::unique_ptr<Task> start(std::chrono::milliseconds interval, Passes& passes) {
  return std::make_unique<Task>("test", interval, log::get("periodic_test"), passes.body());
}

TEST(Periodic, PassesComeAnIntervalAfterStartAndAfterEachPassEvenWhenOneThrows) {
  constexpr auto kInterval = 30ms;
  Passes passes;
  passes.throw_at = 0;
  const auto started = Clock::now();
  auto task = start(kInterval, passes);
  ASSERT_TRUE(passes.wait_started(3));
  task.reset();

  EXPECT_GE(passes.starts[0] - started, kInterval);
  for (std::size_t i = 1; i < passes.starts.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_GE(passes.starts[i] - passes.ends[i - 1], kInterval);
  }
}

TEST(Periodic, AWakeEndsTheWaitAndOneDuringAPassIsKeptForTheNextWait) {
  Passes passes;
  passes.hold = 0;
  auto task = start(kLong, passes);

  task->wake();
  ASSERT_TRUE(passes.wait_started(1));
  task->wake();  // while pass 0 runs
  passes.release();
  ASSERT_TRUE(passes.wait_started(2));
}

TEST(Periodic, StoppingWhileWaitingReturnsAtOnceWithoutAPass) {
  Passes passes;
  auto task = start(kLong, passes);
  const auto asked = Clock::now();
  task.reset();
  EXPECT_LT(Clock::now() - asked, 2s);
  EXPECT_EQ(passes.count(), 0u);
}

TEST(Periodic, AStopDuringAPassLetsItFinishAndNoPassFollows) {
  Passes passes;
  passes.hold = 0;
  auto task = start(1ms, passes);
  ASSERT_TRUE(passes.wait_started(1));

  task->stop();
  task->wake();
  passes.release();
  task.reset();
  EXPECT_EQ(passes.count(), 1u);
  EXPECT_EQ(passes.ends.size(), 1u);
}

}  // namespace
}  // namespace torvane::periodic
