#pragma once
// A mutex for tasks of the runtime: `co_await m.lock()` parks the task, not its thread, until
// the mutex is free, and the guard it answers lets go. Waiters are served in arrival order.

#include <utility>  // before asio: its awaitable.hpp uses std::exchange
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace morva::task {

class AsyncMutex {
 public:
  class Guard {
   public:
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (m_) m_->unlock();
    }

   private:
    AsyncMutex* m_;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Tasks parked in `lock`.
  std::size_t waiting() {
    std::lock_guard lock(mu_);
    return waiters_.size();
  }

  boost::asio::awaitable<Guard> lock() {
    // A named initiation, not a temporary of the co_await expression: g++ 12 destroys such
    // temporaries twice.
    auto initiation = [this](auto handler) {
      auto h = std::make_shared<decltype(handler)>(std::move(handler));
      auto resume = [h] {
        auto ex = boost::asio::get_associated_executor(*h);
        boost::asio::post(ex, [h] { (*h)(); });
      };
      std::unique_lock lock(mu_);
      if (!locked_) {
        locked_ = true;
        lock.unlock();
        resume();
      } else {
        waiters_.push_back(std::move(resume));
      }
    };
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void()>(std::move(initiation),
                                                                                       boost::asio::use_awaitable);
    co_return Guard(this);
  }

 private:
  // Hands the mutex to the first waiter, or frees it.
  void unlock() {
    std::function<void()> next;
    {
      std::lock_guard lock(mu_);
      if (waiters_.empty()) {
        locked_ = false;
        return;
      }
      next = std::move(waiters_.front());
      waiters_.pop_front();
    }
    next();
  }

  std::mutex mu_;
  bool locked_ = false;
  std::deque<std::function<void()>> waiters_;
};

}  // namespace morva::task
