#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "framework/app.h"
#include "support/test_app.h"
#include "support/wait.h"

namespace morva::framework {
namespace {

using morva::testing::TestApp;
using namespace std::chrono_literals;

// The result of `task` run on the runtime; one that never ends fails the test, not hangs it.
template <class T>
T finish(App& app, asio::awaitable<T> task) {
  return testing::get_within(asio::co_spawn(app.runtime().io(), std::move(task), asio::use_future), "the task to end");
}

TEST(OnMain, RunsOnTheMainThreadAndResumesTheTaskOnItsExecutorWithTheResult) {
  TestApp t;
  App& app = t.app();
  const auto main_id = std::this_thread::get_id();
  auto task = [&]() -> asio::awaitable<void> {
    auto where = [] { return std::this_thread::get_id(); };
    Result<std::thread::id> ran_on = co_await app.on_main(where);
    EXPECT_EQ(ran_on, main_id);
    EXPECT_TRUE(app.runtime().executor().running_in_this_thread());

    // A Result passes through as it is; nothing becomes Result<>.
    auto refused = []() -> Result<int> { return fail("window main is closed"); };
    Result<int> failure = co_await app.on_main(refused);
    EXPECT_EQ(failure, fail("window main is closed"));
    int calls = 0;
    auto count = [&calls] { ++calls; };
    Result<> counted = co_await app.on_main(count);
    EXPECT_TRUE(counted);
    EXPECT_EQ(calls, 1);

    auto throws = []() -> int { throw std::runtime_error("boom"); };
    bool thrown = false;
    try {
      (void)co_await app.on_main(throws);
    } catch (const std::runtime_error&) {
      thrown = true;
    }
    EXPECT_TRUE(thrown);
  };
  auto done = asio::co_spawn(app.runtime().io(), task(), asio::use_future);
  testing::get_within(done, "the task to end", [&] { t.pump(); });
}

TEST(OnMain, NoRuntimeThreadWaitsForTheMainThread) {
  TestApp t;
  App& app = t.app();
  std::atomic<int> waiting{0}, answered{0};
  auto waiter = [&]() -> asio::awaitable<void> {
    ++waiting;
    auto one = [] { return 1; };
    answered += *co_await app.on_main(one);
  };
  // Far more waiters than workers, and the main thread not running: each one still starts.
  constexpr int kWaiters = 32;
  for (int i = 0; i < kWaiters; ++i) app.runtime().spawn(waiter());
  testing::wait_until("every waiter to start", [&] { return waiting == kWaiters; });
  EXPECT_EQ(answered.load(), 0);

  testing::wait_until("every waiter's answer", [&] { return answered == kWaiters; }, [&] { t.pump(); });
}

TEST(OnMain, FailsAtOnceOnceTheLoopHasEnded) {
  TestApp t;
  App& app = t.app();
  std::optional<Window> window;
  // Nothing on the input: the loop ends as at the end of input.
  EXPECT_EQ(t.platform().run(app, [&] {
    if (auto built = WindowBuilder(app, "w", "x/").build()) window = *built;
  }), 0);
  ASSERT_TRUE(window);

  bool ran = false;
  auto never = [&ran] {
    ran = true;
    return 1;
  };
  auto task = [&]() -> asio::awaitable<Result<int>> { co_return co_await app.on_main(never); };
  EXPECT_EQ(finish(app, task()), fail(kQuitText));
  // The waiting form: from a thread of its own, and from a runtime thread, where it must not
  // wait for a loop that is gone.
  Result<int> from_thread;
  std::thread([&] { from_thread = app.wait_on_main(never); }).join();
  EXPECT_EQ(from_thread, fail(kQuitText));
  auto waits = [&]() -> asio::awaitable<Result<int>> { co_return app.wait_on_main(never); };
  EXPECT_EQ(finish(app, waits()), fail(kQuitText));
  EXPECT_FALSE(app.run_on_main([&ran] { ran = true; }));
  EXPECT_FALSE(ran);

  // A window stays usable from the main thread itself.
  EXPECT_TRUE(window->show());
  Result<> shown;
  std::thread([&] { shown = window->show(); }).join();
  EXPECT_EQ(shown, fail(kQuitText));
}

TEST(OnMain, WorkStillQueuedWhenTheLoopEndsAnswersTheFailure) {
  TestApp t;
  App& app = t.app();
  asio::io_context own;  // the task's executor, run on this thread
  bool ran = false;
  auto never = [&ran] { ran = true; };
  std::future<Result<>> answer;
  t.platform().run(app, [&] {
    t.platform().quit(0);  // the loop ends once this returns
    answer = asio::co_spawn(own, app.on_main(never), asio::use_future);
    own.poll();  // up to its wait: the call is queued
  });
  own.run_for(testing::kWaitLimit);
  ASSERT_EQ(answer.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(answer.get(), fail(kQuitText));
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace morva::framework
