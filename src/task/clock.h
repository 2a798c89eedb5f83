#pragma once
// Time, injected. Product code reads the clocks and sleeps through this interface so tests can
// replace it and move time forward instead of sleeping.

#include <utility>  // before asio: its awaitable.hpp uses std::exchange
#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace morva::task {

class Clock {
 public:
  using Steady = std::chrono::steady_clock;
  using System = std::chrono::system_clock;
  virtual ~Clock() = default;
  virtual Steady::time_point now() const = 0;         // monotonic
  virtual System::time_point wall_now() const = 0;    // wall clock
  // Completes once `d` has passed on this clock. Runs on the caller's executor.
  virtual boost::asio::awaitable<void> sleep(Steady::duration d) = 0;
  // Completes once this clock reads `t`: a task that only gets to wait after `t` goes on at once.
  virtual boost::asio::awaitable<void> sleep_until(Steady::time_point t) = 0;
  // A sleep that can be cut short, for a watchdog that may be called off: a plain sleep keeps
  // its task, and all the task holds, until its time. One task waits on an alarm at a time, and
  // the alarm outlives that wait; `cancel`, on the waiting task's executor, ends the wait in
  // progress and every later one at once.
  class Alarm {
   public:
    virtual ~Alarm() = default;
    // True once this clock reads `t`; false once cancelled, before or during the wait.
    virtual boost::asio::awaitable<bool> wait_until(Steady::time_point t) = 0;
    virtual void cancel() = 0;
  };
  virtual std::unique_ptr<Alarm> alarm() = 0;
  // Drops the sleepers the clock holds itself. The owner of the runtime calls it after the
  // workers stopped and before the io_context goes, so no parked task outlives its executor.
  virtual void shutdown() {}
};

class SystemClock final : public Clock {
 public:
  Steady::time_point now() const override { return Steady::now(); }
  System::time_point wall_now() const override { return System::now(); }
  boost::asio::awaitable<void> sleep(Steady::duration d) override;
  boost::asio::awaitable<void> sleep_until(Steady::time_point t) override;
  std::unique_ptr<Alarm> alarm() override;
};

// A clock that only moves when told to. Sleepers wake when `advance` passes their deadline.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(Steady::time_point start = Steady::time_point(std::chrono::hours(1)),
                       System::time_point wall = System::time_point(std::chrono::seconds(1'800'000'000)));
  Steady::time_point now() const override;
  System::time_point wall_now() const override;
  boost::asio::awaitable<void> sleep(Steady::duration d) override;
  boost::asio::awaitable<void> sleep_until(Steady::time_point t) override;
  // A cancelled alarm's sleeper leaves the list at once and its task goes on (with false).
  std::unique_ptr<Alarm> alarm() override;
  // Moves the clock forward by `d`, stopping at each deadline on the way: the sleepers due
  // there resume on their executors, and `advance` goes on once each has run to its next wait
  // (or its end). So a woken task reads its own deadline as the time, and one that sleeps
  // again within `d` wakes again. The caller waits for the woken tasks: it must not be a thread
  // they need (a runtime thread, or one they wait for).
  void advance(Steady::duration d);
  std::size_t sleepers() const;
  void shutdown() override;

 private:
  class ManualAlarm;
  struct Sleeper {
    Steady::time_point deadline;
    boost::asio::any_io_executor executor;
    std::move_only_function<void()> resume;
    const void* owner = nullptr;  // the alarm that waits, if any
  };
  // Waits in the list until `t`; a `t` already passed goes on at once.
  boost::asio::awaitable<void> park(Steady::time_point t, const void* owner);
  // Takes the owner's sleeper out of the list, if there, and lets its task go on.
  void release(const void* owner);
  void wake(std::vector<Sleeper> due);

  std::mutex advancing_;  // one advance at a time
  mutable std::mutex mu_;
  Steady::time_point now_;
  System::time_point wall_;
  std::vector<Sleeper> sleepers_;
  bool shut_ = false;
};

}  // namespace morva::task
