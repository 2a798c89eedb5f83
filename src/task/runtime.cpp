#include "task/runtime.h"

#include <pthread.h>

#include <exception>

#include "base/log.h"

namespace morva::task {

Runtime::Runtime(unsigned workers, unsigned blocking_threads)
    : guard_(asio::make_work_guard(io_)), link_guard_(asio::make_work_guard(link_io_)), blocking_(blocking_threads) {
  // Named, so a profile or a debugger tells them from the main thread.
  for (unsigned i = 0; i < workers; ++i)
    workers_.emplace_back([this] {
      pthread_setname_np(pthread_self(), "runtime");
      io_.run();
    });
  link_thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "links");
    link_io_.run();
  });
}

Runtime::~Runtime() {
  shutdown();
  // Both loops drop what waits on them before either is destroyed: a task may wait on one loop
  // while it holds sockets and timers of the other (a link's connect does), whose services must
  // outlive it. A dropped wait hands its task's unwinding to the task's own loop, so the second
  // round unwinds the tasks the first one reached through the other loop.
  for (int round = 0; round < 2; ++round) {
    io_.shutdown();
    link_io_.shutdown();
  }
}

void Runtime::shutdown() {
  if (stopped_) return;
  stopped_ = true;
  guard_.reset();
  link_guard_.reset();
  io_.stop();
  link_io_.stop();
  // A thread of the runtime that shuts it down is left to end by itself.
  auto end = [](std::thread& t) {
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
    if (t.joinable()) t.detach();
  };
  for (auto& t : workers_) end(t);
  end(link_thread_);
  // After the workers: the runtime's own tasks must not resume with the stopped transfers'
  // failures (and report them) while the application leaves.
  stop_.request_stop();
  blocking_.stop();
  blocking_.join();
}

void Runtime::report(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    base::diag("[runtime]", std::string("task failed: ") + ex.what());
  } catch (...) {
    base::diag("[runtime]", "task failed");
  }
}

}  // namespace morva::task
