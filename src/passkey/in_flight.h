#pragma once
// What the passkey ceremonies share (the PRF evaluation and the WebAuthn bridge, one slot each):
// the command waits on the runtime while the ceremony runs on the main thread, and the answer
// crosses over a one-shot channel; the main thread keeps the ceremony's delegate in a slot that
// only it touches, so one ceremony of a kind runs at a time and the next is refused, not queued.

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "framework/app.h"

namespace morva::in_flight {

// The sending end of a ceremony's channel. It answers at most once; dropped unanswered, the
// waiting side learns that the request was dropped.
template <class T>
class Sender {
 public:
  explicit Sender(framework::MainReply<T> reply) : reply_(std::move(reply)) {}
  bool open() const { return reply_.has_value(); }
  void send(T value) {
    if (!reply_) return;
    // Out of the slot before it is used: whatever the answer sets off cannot send again.
    auto reply = std::move(*reply_);
    reply_.reset();
    reply(std::move(value));
  }

 private:
  std::optional<framework::MainReply<T>> reply_;
};

// Why a wait ended without an answer.
struct NoAnswer {
  bool dropped = false;  // the ceremony started, and its sender went away unanswered
  std::string text;      // otherwise: the framework's refusal to run on the main thread
};

// Runs `start(Sender<T>)` on the main thread and waits, without a time limit, for what the
// sender carries.
template <class T, class Start>
boost::asio::awaitable<std::expected<T, NoAnswer>> ask_main(framework::App& app, Start start) {
  auto started = std::make_shared<std::atomic<bool>>(false);
  auto initiate = [started, start = std::move(start)](const framework::MainReply<T>& reply) mutable {
    started->store(true);
    start(Sender<T>(reply));
  };
  auto answer = co_await app.on_main_reply<T>(std::move(initiate));
  if (answer) co_return std::move(*answer);
  co_return std::unexpected(NoAnswer{started->load(), answer.error().text});
}

// The ceremony in flight: its delegate, kept alive here and nowhere else. Main thread only.
// `Delegate` has answered() (its sender has been used).
template <class Delegate>
class Slot {
 public:
  // On the main thread: the application's slot of this kind, made on first use.
  static Slot& of(framework::App& app) {
    if (auto slot = app.state<Slot>()) return **slot;
    auto slot = std::make_shared<Slot>();
    app.manage(slot);
    return *slot;
  }
  // A ceremony whose delegate has not answered yet.
  bool waiting() const { return delegate_ && !delegate_->answered(); }
  void install(std::shared_ptr<Delegate> delegate) { delegate_ = std::move(delegate); }
  // After a ceremony's wait ended: lets go of an answered delegate, never of a newer waiting one.
  void release_finished() {
    if (delegate_ && delegate_->answered()) delegate_.reset();
  }

 private:
  std::shared_ptr<Delegate> delegate_;
};

// Posts the slot's release step to the main thread; a loop that has ended takes nothing.
template <class Delegate>
void post_release(framework::App& app) {
  (void)app.run_on_main([&app] { Slot<Delegate>::of(app).release_finished(); });
}

}  // namespace morva::in_flight
