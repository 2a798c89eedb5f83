#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "task/clock.h"
#include "task/runtime.h"
#include "support/test_app.h"
#include "support/wait.h"

namespace morva::framework {

using task::Runtime;
using task::Clock;
using task::ManualClock;

namespace {

using namespace std::chrono_literals;

using Flag = std::shared_ptr<std::atomic<bool>>;
Flag flag() { return std::make_shared<std::atomic<bool>>(false); }

// Raises its flag when the task it was moved into is destroyed, run to its end or dropped.
struct Gone {
  Flag flag;
  explicit Gone(Flag f) : flag(std::move(f)) {}
  Gone(Gone&&) = default;
  ~Gone() {
    if (flag) *flag = true;
  }
};

using testing::wait_until;

TEST(ManualClock, AdvanceReturnsOnceTheWokenTaskHasRunToItsNextWait) {
  Runtime rt(2, 1);
  ManualClock clock;
  const auto start = clock.now();
  const auto wall_start = clock.wall_now();
  std::vector<Clock::Steady::time_point> woke;  // written only while `advance` waits
  auto ticker = [&]() -> asio::awaitable<void> {
    for (;;) {
      co_await clock.sleep(10s);
      woke.push_back(clock.now());
    }
  };
  rt.spawn(ticker());
  wait_until("the task to sleep", [&] { return clock.sleepers() == 1; });

  clock.advance(9s);
  EXPECT_TRUE(woke.empty());
  clock.advance(1s);
  ASSERT_EQ(woke, std::vector{start + 10s});
  EXPECT_EQ(clock.sleepers(), 1u);  // asleep again, no waiting needed to see it

  // A span holding two more deadlines stops at each: the task reads its own deadline.
  clock.advance(25s);
  EXPECT_EQ(woke, (std::vector{start + 10s, start + 20s, start + 30s}));
  EXPECT_EQ(clock.now(), start + 35s);
  EXPECT_EQ(clock.wall_now(), wall_start + 35s);
  EXPECT_EQ(clock.sleepers(), 1u);
  clock.shutdown();
}

TEST(ManualClock, SeveralSleepersWakeInDeadlineOrder) {
  Runtime rt(3, 1);
  ManualClock clock;
  const auto start = clock.now();
  std::mutex mu;
  std::vector<std::pair<std::string, Clock::Steady::duration>> woke;
  auto sleeper = [&](std::string name, Clock::Steady::duration d) -> asio::awaitable<void> {
    co_await clock.sleep(d);
    std::lock_guard lock(mu);
    woke.emplace_back(std::move(name), clock.now() - start);
  };
  rt.spawn(sleeper("c", 3s));
  rt.spawn(sleeper("a", 1s));
  rt.spawn(sleeper("b1", 2s));
  rt.spawn(sleeper("b2", 2s));
  rt.spawn(sleeper("late", 6s));
  wait_until("the five to sleep", [&] { return clock.sleepers() == 5; });

  clock.advance(5s);
  ASSERT_EQ(woke.size(), 4u);
  EXPECT_EQ(woke[0], (std::pair<std::string, Clock::Steady::duration>{"a", 1s}));
  // The two of the same deadline wake together, in either order.
  EXPECT_EQ(woke[1].second, 2s);
  EXPECT_EQ(woke[2].second, 2s);
  EXPECT_NE(woke[1].first, woke[2].first);
  EXPECT_EQ(woke[3], (std::pair<std::string, Clock::Steady::duration>{"c", 3s}));
  EXPECT_EQ(clock.sleepers(), 1u);
  clock.shutdown();
}

TEST(ManualClock, ShutdownDropsParkedSleepersAndLaterOnes) {
  Runtime rt(1, 1);
  ManualClock clock;
  Flag parked = flag(), later = flag();
  auto sleeper = [&](Gone) -> asio::awaitable<void> { co_await clock.sleep(1s); };
  rt.spawn(sleeper(Gone(parked)));
  wait_until("the task to sleep", [&] { return clock.sleepers() == 1; });
  EXPECT_FALSE(parked->load());
  clock.shutdown();
  EXPECT_EQ(clock.sleepers(), 0u);
  wait_until("the parked task to go", [&] { return parked->load(); });

  rt.spawn(sleeper(Gone(later)));
  wait_until("the later task to go", [&] { return later->load(); });
  EXPECT_EQ(clock.sleepers(), 0u);
  clock.advance(1s);  // nothing left to wake
}

// The application drops its clock's sleepers before its runtime's io_context goes: the task is
// destroyed with the application, and nothing of it is left in a clock that outlives both.
TEST(ManualClock, AnApplicationDropsItsSleepersWhenItEnds) {
  auto clock = std::make_shared<ManualClock>();
  Flag task = flag();
  auto sleeper = [&clock](Gone) -> asio::awaitable<void> { co_await clock->sleep(1s); };
  {
    testing::TestApp t({}, clock);
    t.app().runtime().spawn(sleeper(Gone(task)));
    wait_until("the task to sleep", [&] { return clock->sleepers() == 1; });
    EXPECT_FALSE(task->load());
  }
  EXPECT_TRUE(task->load());
  EXPECT_EQ(clock->sleepers(), 0u);
}

// A task of the workers' loop may hold a timer of the links' loop (a link's connect does), and
// wait on either loop: the runtime drops it while both loops' services are still there.
TEST(Runtime, ATaskOfOneLoopMayHoldAndWaitOnATimerOfTheOther) {
  for (bool wait_on_links : {false, true}) {
    SCOPED_TRACE(wait_on_links ? "waiting on the links' loop" : "waiting on its own loop");
    Flag waiting = flag(), held = flag();
    {
      Runtime rt(1, 1);
      auto waiter = [](asio::io_context& links, bool wait_on_links, Flag waiting, Gone) -> asio::awaitable<void> {
        asio::steady_timer links_timer(links, std::chrono::hours(1));
        asio::steady_timer own(co_await asio::this_coro::executor, std::chrono::hours(1));
        *waiting = true;
        co_await (wait_on_links ? links_timer : own).async_wait(asio::use_awaitable);
      };
      rt.spawn(waiter(rt.link_io(), wait_on_links, waiting, Gone(held)));
      wait_until("the task to wait", [&] { return waiting->load(); });
      EXPECT_FALSE(held->load());
    }
    EXPECT_TRUE(held->load());
  }
}

}  // namespace
}  // namespace morva::framework
