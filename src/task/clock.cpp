#include "task/clock.h"

#include <algorithm>
#include <iterator>
#include <latch>
#include <memory>
#include <optional>

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace morva::task {

namespace asio = boost::asio;

asio::awaitable<void> SystemClock::sleep(Steady::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> SystemClock::sleep_until(Steady::time_point t) {
  asio::steady_timer timer(co_await asio::this_coro::executor, t);
  co_await timer.async_wait(asio::use_awaitable);
}

namespace {

class SystemAlarm final : public Clock::Alarm {
 public:
  asio::awaitable<bool> wait_until(Clock::Steady::time_point t) override {
    if (cancelled_) co_return false;
    if (!timer_) timer_.emplace(co_await asio::this_coro::executor);
    timer_->expires_at(t);
    boost::system::error_code ec;
    co_await timer_->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return !cancelled_;  // a cancel that came after the timer went off still counts
  }
  void cancel() override {
    cancelled_ = true;
    if (timer_) timer_->cancel();
  }

 private:
  std::optional<asio::steady_timer> timer_;  // on the waiting task's executor
  bool cancelled_ = false;
};

}  // namespace

std::unique_ptr<Clock::Alarm> SystemClock::alarm() { return std::make_unique<SystemAlarm>(); }

class ManualClock::ManualAlarm final : public Clock::Alarm {
 public:
  explicit ManualAlarm(ManualClock& clock) : clock_(clock) {}
  asio::awaitable<bool> wait_until(Steady::time_point t) override {
    if (cancelled_) co_return false;
    co_await clock_.park(t, this);
    co_return !cancelled_;
  }
  void cancel() override {
    cancelled_ = true;
    clock_.release(this);
  }

 private:
  ManualClock& clock_;
  bool cancelled_ = false;  // on the waiting task's executor
};

std::unique_ptr<Clock::Alarm> ManualClock::alarm() { return std::make_unique<ManualAlarm>(*this); }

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
  if (d <= Steady::duration::zero()) co_return;
  // The handler waits in the list until `advance` invokes it, which resumes this task.
  // A named initiation, not a temporary of the co_await expression (see Runtime::spawn_blocking).
  auto initiation = [this, d](auto handler) {
    auto executor = asio::get_associated_executor(handler);
    std::lock_guard lock(mu_);
    if (shut_) return;  // dropped with the handler, and the task with it
    sleepers_.push_back({now_ + d, std::move(executor), std::move(handler)});
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(std::move(initiation), asio::use_awaitable);
}

asio::awaitable<void> ManualClock::sleep_until(Steady::time_point t) { co_await park(t, nullptr); }

asio::awaitable<void> ManualClock::park(Steady::time_point t, const void* owner) {
  // The deadline is fixed here, so a move of the clock before the task gets to wait shortens
  // the wait instead of shifting it.
  auto initiation = [this, t, owner](auto handler) {
    auto executor = asio::get_associated_executor(handler);
    std::unique_lock lock(mu_);
    if (shut_) return;
    if (t <= now_) {
      lock.unlock();
      asio::post(executor, std::move(handler));
      return;
    }
    sleepers_.push_back({t, std::move(executor), std::move(handler), owner});
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(std::move(initiation), asio::use_awaitable);
}

void ManualClock::release(const void* owner) {
  std::optional<Sleeper> found;
  {
    std::lock_guard lock(mu_);
    auto it = std::ranges::find(sleepers_, owner, &Sleeper::owner);
    if (it == sleepers_.end()) return;  // not waiting, or already taken by `advance`
    found.emplace(std::move(*it));
    sleepers_.erase(it);
  }
  // Resumed, not dropped: the task ends its own way, and `advance` never waits for it.
  asio::post(found->executor, std::move(found->resume));
}

void ManualClock::advance(Steady::duration d) {
  std::lock_guard turn(advancing_);
  Steady::time_point target;
  {
    std::lock_guard lock(mu_);
    target = now_ + std::max(d, Steady::duration::zero());
  }
  for (;;) {
    std::vector<Sleeper> due;
    {
      std::lock_guard lock(mu_);
      auto next = target;
      for (const auto& s : sleepers_) next = std::min(next, s.deadline);
      next = std::max(next, now_);
      wall_ += std::chrono::duration_cast<System::duration>(next - now_);
      now_ = next;
      auto split = std::stable_partition(sleepers_.begin(), sleepers_.end(),
                                         [&](const Sleeper& s) { return s.deadline > now_; });
      std::move(split, sleepers_.end(), std::back_inserter(due));
      sleepers_.erase(split, sleepers_.end());
    }
    if (due.empty()) return;  // nothing due before the target: the clock stands there
    wake(std::move(due));
  }
}

void ManualClock::wake(std::vector<Sleeper> due) {
  // Counts down when the posted function is gone: after it ran, or when its executor dropped it.
  struct CountDown {
    std::shared_ptr<std::latch> latch;
    explicit CountDown(std::shared_ptr<std::latch> l) : latch(std::move(l)) {}
    CountDown(CountDown&&) = default;
    ~CountDown() {
      if (latch) latch->count_down();
    }
  };
  auto left = std::make_shared<std::latch>(static_cast<std::ptrdiff_t>(due.size()));
  for (auto& s : due)
    asio::post(s.executor, [resume = std::move(s.resume), done = CountDown(left)]() mutable { resume(); });
  left->wait();
}

void ManualClock::shutdown() {
  std::vector<Sleeper> dropped;
  {
    std::lock_guard lock(mu_);
    shut_ = true;
    dropped.swap(sleepers_);
  }
}

std::size_t ManualClock::sleepers() const {
  std::lock_guard lock(mu_);
  return sleepers_.size();
}

}  // namespace morva::task
