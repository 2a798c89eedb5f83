#include "task/async_mutex.h"

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "task/runtime.h"
#include "support/wait.h"

namespace morva::framework {

using task::Runtime;
using task::AsyncMutex;

namespace {

namespace asio = boost::asio;

// Tasks on four threads take turns: never two inside at once, and waiters go in arrival order.
TEST(AsyncMutex, OneHolderAtATimeInArrivalOrder) {
  Runtime runtime(4, 1);
  AsyncMutex mutex;
  std::atomic<int> inside{0}, most{0};
  std::vector<int> order;
  std::mutex order_mu;

  // Held by this test until every task has queued.
  std::optional<AsyncMutex::Guard> held;
  runtime.block_on([&]() -> asio::awaitable<void> { held.emplace(co_await mutex.lock()); }());

  std::vector<std::future<void>> done;
  for (int i = 0; i < 8; ++i) {
    done.push_back(asio::co_spawn(
        runtime.io(),
        [&, i]() -> asio::awaitable<void> {
          auto guard = co_await mutex.lock();
          {
            std::lock_guard lock(order_mu);
            order.push_back(i);
          }
          most = std::max(most.load(), ++inside);
          co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);  // a wait inside
          --inside;
        },
        asio::use_future));
    // Each task has queued before the next starts.
    testing::wait_until("the task to queue", [&] { return mutex.waiting() == static_cast<std::size_t>(i + 1); });
  }
  held.reset();
  for (auto& f : done) testing::get_within(f, "every task to end");
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
}

}  // namespace
}  // namespace morva::framework
