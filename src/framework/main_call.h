#pragma once
// Calls carried over to the main thread and answered back to whoever waits: a runtime task,
// resumed on its own executor, or a blocked thread. Work the loop never runs (posted after it
// ended, or still queued when it ended) is dropped, and a dropped reply answers with a failure,
// so nobody waits past the end of the loop.

#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>

#include "base/error.h"

namespace morva::framework {

// What a call to the main thread answers once the loop is gone.
inline constexpr const char* kQuitText = "the application has quit";

// The one answer to a call carried to the main thread. Copies share it: the first answer counts,
// and when the last copy goes unanswered the waiter gets the kQuitText failure.
template <class T>
class MainReply {
 public:
  using Deliver = std::move_only_function<void(std::exception_ptr, Result<T>)>;

  explicit MainReply(Deliver deliver) : slot_(std::make_shared<Slot>(std::move(deliver))) {}

  void operator()(Result<T> value) const { slot_->answer(nullptr, std::move(value)); }
  // The waiter gets `error` thrown where it waits.
  void fail(std::exception_ptr error) const { slot_->answer(error, std::unexpected(Error(kQuitText))); }

 private:
  struct Slot {
    explicit Slot(Deliver d) : deliver(std::move(d)) {}
    ~Slot() { answer(nullptr, std::unexpected(Error(kQuitText))); }
    void answer(std::exception_ptr error, Result<T> value) {
      Deliver once;
      {
        std::lock_guard lock(mu);
        once = std::move(deliver);
        deliver = nullptr;
      }
      if (once) once(error, std::move(value));
    }
    std::mutex mu;
    Deliver deliver;
  };
  std::shared_ptr<Slot> slot_;
};

namespace main_call {

// Result<T> for work returning T or Result<T> (void: Result<>).
template <class R>
struct Flatten {
  using type = Result<R>;
};
template <class T>
struct Flatten<Result<T>> {
  using type = Result<T>;
};
template <class F>
using ResultOf = typename Flatten<std::invoke_result_t<F&>>::type;

template <class F>
ResultOf<F> call(F& fn) {
  if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
    fn();
    return {};
  } else {
    return fn();
  }
}

// Resumes an asio completion handler on its associated executor. Posted, never run inline:
// the answer may come from the very thread the handler would run on.
template <class T, class Handler>
typename MainReply<T>::Deliver resume(Handler handler) {
  return [handler = std::move(handler)](std::exception_ptr error, Result<T> value) mutable {
    auto ex = boost::asio::get_associated_executor(handler);
    boost::asio::post(ex, [handler = std::move(handler), error, value = std::move(value)]() mutable {
      std::move(handler)(error, std::move(value));
    });
  };
}

}  // namespace main_call

}  // namespace morva::framework
