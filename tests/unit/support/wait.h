#pragma once
// Waiting in tests (and benches), always with a limit: an awaited thing that never comes fails
// the test and says what it waited for, rather than hanging the run until ctest kills it.

#include <chrono>
#include <concepts>
#include <cstdio>
#include <future>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

namespace morva::testing {

// Generous, for a loaded machine and the sanitizers; a wait that takes this long is a fault.
inline constexpr std::chrono::milliseconds kWaitLimit = std::chrono::seconds(20);

// Thrown once a wait ran out: the test fails with its text. The text is on stderr already, so it
// shows even when what is stuck then keeps the test's teardown from ending.
struct WaitExpired : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Names the line that waited.
[[noreturn]] inline void wait_expired(std::string_view what, std::chrono::milliseconds limit,
                                      std::source_location where = std::source_location::current()) {
  const std::string text = std::string(where.file_name()) + ":" + std::to_string(where.line()) + ": gave up after " +
                           std::to_string(limit.count()) + " ms waiting for " + std::string(what);
  std::fprintf(stderr, "[wait] %s\n", text.c_str());
  throw WaitExpired(text);
}

// Lets other threads run: the step of a wait that has nothing of its own to drive.
struct Yield {
  void operator()() const { std::this_thread::yield(); }
};

// Runs `step` (pumping a loop, moving a clock) until `done()` holds, or fails after `limit`.
// On the test's own thread: it leaves the test by throwing.
template <std::invocable Done, std::invocable Step = Yield>
void wait_until(std::string_view what, Done&& done, Step&& step = {}, std::chrono::milliseconds limit = kWaitLimit,
                std::source_location where = std::source_location::current()) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) wait_expired(what, limit, where);
    step();
  }
}

// The future's value, running `step` while it is not ready.
template <class T, std::invocable Step>
T get_within(std::future<T>& future, std::string_view what, Step&& step, std::chrono::milliseconds limit = kWaitLimit,
             std::source_location where = std::source_location::current()) {
  auto ready = [&] { return future.wait_for(std::chrono::milliseconds(1)) == std::future_status::ready; };
  wait_until(what, ready, step, limit, where);
  return future.get();
}

// The future's value, with nothing to drive meanwhile.
template <class T>
T get_within(std::future<T>& future, std::string_view what, std::chrono::milliseconds limit = kWaitLimit,
             std::source_location where = std::source_location::current()) {
  if (future.wait_for(limit) != std::future_status::ready) wait_expired(what, limit, where);
  return future.get();
}
template <class T>
T get_within(std::future<T>&& future, std::string_view what, std::chrono::milliseconds limit = kWaitLimit,
             std::source_location where = std::source_location::current()) {
  return get_within(future, what, limit, where);
}

}  // namespace morva::testing
