#pragma once
// A mutex over a value that becomes unusable for good when code fails while holding it: the
// value may be half-changed, so later users skip their work instead of trusting it.

#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace morva::poison {

template <class T>
class Mutex {
 public:
  Mutex() = default;
  explicit Mutex(T value) : value_(std::move(value)) {}

  // Runs `fn(value)` under the lock and answers its result, or nothing when the mutex is
  // poisoned. When `fn` throws, the mutex is poisoned and the exception goes on.
  template <class F, class R = std::invoke_result_t<F, T&>>
  auto with(F&& fn) -> std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> {
    std::lock_guard lock(mu_);
    if (poisoned_) return {};
    try {
      if constexpr (std::is_void_v<R>) {
        fn(value_);
        return true;
      } else {
        return std::optional<R>(fn(value_));
      }
    } catch (...) {
      poisoned_ = true;
      throw;
    }
  }

  bool poisoned() const {
    std::lock_guard lock(mu_);
    return poisoned_;
  }

 private:
  mutable std::mutex mu_;
  bool poisoned_ = false;
  T value_{};
};

}  // namespace morva::poison
