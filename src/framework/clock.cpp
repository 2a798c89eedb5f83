/*
 * Lets coroutines sleep on asio timers. The system clock waits out a real timer. The manual clock
 * parks each sleeper on a timer set too far ahead to expire, in a list that shares one mutex with
 * both times, and `advance` takes the due ones out and cancels their timers.
 */
#include "framework/clock.h"

#include <algorithm>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace morva::framework {

namespace asio = boost::asio;

asio::awaitable<void> SystemClock::sleep(Steady::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

ManualClock::ManualClock(Steady::time_point start, System::time_point wall) : now_(start), wall_(wall) {}

Clock::Steady::time_point ManualClock::now() const {
  std::lock_guard lock(mu_);
  return now_;
}

Clock::System::time_point ManualClock::wall_now() const {
  std::lock_guard lock(mu_);
  return wall_;
}

asio::awaitable<void> ManualClock::sleep(Steady::duration d) {
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                    Steady::time_point::max());
  {
    // Deadline and listing share one lock, so a concurrent `advance` falls wholly before or after
    // them. A zero or negative sleep ends here, unlisted.
    std::lock_guard lock(mu_);
    if (d <= Steady::duration::zero()) co_return;
    sleepers_.push_back({now_ + d, timer});
  }
  // `advance` wakes the sleeper by cancelling its timer; a cancelled wait is the wake-up.
  boost::system::error_code ec;
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

void ManualClock::advance(Steady::duration d) {
  std::vector<std::shared_ptr<asio::steady_timer>> due;
  {
    std::lock_guard lock(mu_);
    now_ += d;
    wall_ += std::chrono::duration_cast<System::duration>(d);
    // A deadline equal to the new time is due: a 5 s sleep begun at 10 s wakes once `now_` reaches
    // 15 s.
    auto split = std::stable_partition(sleepers_.begin(), sleepers_.end(),
                                       [&](const Sleeper& s) { return s.deadline > now_; });
    for (auto it = split; it != sleepers_.end(); ++it) due.push_back(it->timer);
    sleepers_.erase(split, sleepers_.end());
  }
  // Posted because timers are not thread-safe; on a serial executor the cancel also cannot
  // overtake a sleeper that is listed but not yet waiting.
  for (auto& t : due) asio::post(t->get_executor(), [t] { t->cancel(); });
}

std::size_t ManualClock::sleepers() const {
  std::lock_guard lock(mu_);
  return sleepers_.size();
}

}  // namespace morva::framework
