#pragma once
// Time, injected. Product code reads the clocks and sleeps through this interface so tests can
// replace it and move time forward instead of sleeping.

#include <utility>  // before asio: its awaitable.hpp uses std::exchange
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

namespace morva::framework {

class Clock {
 public:
  using Steady = std::chrono::steady_clock;
  using System = std::chrono::system_clock;
  virtual ~Clock() = default;
  virtual Steady::time_point now() const = 0;         // monotonic
  virtual System::time_point wall_now() const = 0;    // wall clock
  // Completes once `d` has passed on this clock. Runs on the caller's executor.
  virtual boost::asio::awaitable<void> sleep(Steady::duration d) = 0;
};

class SystemClock final : public Clock {
 public:
  Steady::time_point now() const override { return Steady::now(); }
  System::time_point wall_now() const override { return System::now(); }
  boost::asio::awaitable<void> sleep(Steady::duration d) override;
};

// A clock that only moves when told to. Sleepers wake when `advance` passes their deadline.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(Steady::time_point start = Steady::time_point(std::chrono::hours(1)),
                       System::time_point wall = System::time_point(std::chrono::seconds(1'800'000'000)));
  Steady::time_point now() const override;
  System::time_point wall_now() const override;
  boost::asio::awaitable<void> sleep(Steady::duration d) override;
  void advance(Steady::duration d);
  std::size_t sleepers() const;

 private:
  struct Sleeper {
    Steady::time_point deadline;
    std::shared_ptr<boost::asio::steady_timer> timer;
  };
  mutable std::mutex mu_;
  Steady::time_point now_;
  System::time_point wall_;
  std::vector<Sleeper> sleepers_;
};

}  // namespace morva::framework
