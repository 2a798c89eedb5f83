#pragma once
// The asynchronous runtime: an io_context on a few worker threads for network and timer work
// (C++20 coroutines), and a separate pool for work that blocks (keyring, files, ciphers).

#include <utility>  // before asio: its awaitable.hpp uses std::exchange
#include <exception>
#include <optional>
#include <stop_token>
#include <future>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

namespace morva::task {

namespace asio = boost::asio;

class Runtime {
 public:
  explicit Runtime(unsigned workers = 4, unsigned blocking_threads = 4);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }
  asio::io_context::executor_type executor() { return io_.get_executor(); }
  unsigned workers() const { return static_cast<unsigned>(workers_.size()); }

  // The websocket links' own loop, on one thread of its own: a link's writes and reads never
  // wait for a worker busy with other tasks, nor hop between workers. Only short,
  // non-blocking work belongs here.
  asio::io_context& link_io() { return link_io_; }

  // Starts a task that nobody awaits. An exception escaping it is reported on stderr.
  template <class T>
  void spawn(asio::awaitable<T> task) {
    asio::co_spawn(io_, std::move(task), [](std::exception_ptr e, auto&&...) { report(e); });
  }

  // Runs a task to completion from a thread that is not one of the runtime's.
  template <class T>
  T block_on(asio::awaitable<T> task) {
    return asio::co_spawn(io_, std::move(task), asio::use_future).get();
  }

  // Runs `fn` on the blocking pool and resumes the awaiting task on its own executor with the
  // result (or the exception `fn` threw).
  template <class F, class R = std::invoke_result_t<F>>
  asio::awaitable<R> spawn_blocking(F fn) {
    co_return co_await run_on(blocking_, std::move(fn));
  }

  // Asked for when the runtime stops: work that waits outside the io_context (network
  // transfers) ends at once on it.
  std::stop_token stop_token() const { return stop_.get_token(); }

 private:
  template <class F, class R = std::invoke_result_t<F>>
  asio::awaitable<R> run_on(asio::thread_pool& pool, F fn) {
    using Slot = std::conditional_t<std::is_void_v<R>, bool, std::optional<R>>;
    // A named initiation, not a temporary of the co_await expression: g++ 12 destroys such
    // temporaries twice, and `fn` may own memory.
    auto initiation = [&pool, fn = std::move(fn)](auto handler) mutable {
      asio::post(pool, [fn = std::move(fn), handler = std::move(handler)]() mutable {
        std::exception_ptr error;
        Slot value{};
        try {
          if constexpr (std::is_void_v<R>) {
            fn();
          } else {
            value.emplace(fn());
          }
        } catch (...) {
          error = std::current_exception();
        }
        auto ex = asio::get_associated_executor(handler);
        asio::dispatch(ex, [handler = std::move(handler), error, value = std::move(value)]() mutable {
          handler(error, std::move(value));
        });
      });
    };
    auto slot = co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, Slot)>(
        std::move(initiation), asio::use_awaitable);
    if constexpr (!std::is_void_v<R>) co_return std::move(*slot);
  }

 public:
  // Stops the workers and joins them. Called once at exit.
  void shutdown();

 private:
  static void report(std::exception_ptr e);
  // An io_context whose handlers can be dropped before any context is destroyed: a task left
  // on one loop may hold an object of the other (a link's connect waits on the workers with
  // its socket and timers on the links' loop).
  class Loop : public asio::io_context {
   public:
    using asio::io_context::io_context;
    using asio::io_context::shutdown;
  };
  Loop io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  Loop link_io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> link_guard_;
  std::thread link_thread_;
  asio::thread_pool blocking_;
  std::vector<std::thread> workers_;
  bool stopped_ = false;
  std::stop_source stop_;
};

}  // namespace morva::task
