#pragma once
// Native sign-in through the system browser. The page prepares (client secrets), starts (the
// identity service's handoff link opens in the browser), the browser comes back (loopback
// listener or the custom scheme) and the page finishes (the signed finish body). The state in
// between lives here, with the three commands.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/poison.h"
#include "base/secret_bytes.h"
#include "crypto/ed25519.h"
#include "framework/app.h"

namespace morva::native_signin {

// A sign-in must be finished within this time of its start (600 s 0 ns still counts).
inline constexpr std::chrono::seconds kSignInWindow{600};

inline constexpr std::string_view kCustomRedirect = "inc.drov.morva:/auth/identity";
inline constexpr std::string_view kNotWaiting = "No sign-in is waiting for this flow. Start again.";
inline constexpr std::string_view kUnavailable = "sign-in state unavailable";

// Ends one sign-in's loopback listener. A signal sent before the listener waits is kept for
// it; dropping a reference never signals.
class StopSignal {
 public:
  void signal();
  bool signalled() const;
  // Runs `fn` once, at the signal, or at once here when the signal was already sent. Keeps one
  // waiter; `fn` must not block.
  void on_signal(std::function<void()> fn);

 private:
  mutable std::mutex mu_;
  bool permit_ = false;
  std::function<void()> waiter_;
};

// Between prepare and start. The verifier and the key are wiped when dropped.
struct Prepared {
  base::SecretBytes verifier;  // the PKCE verifier, 43 characters
  ed25519::SigningKey signing_key;
  std::shared_ptr<StopSignal> stop;  // none with the custom-scheme redirect
};

// Between start and finish.
struct PendingSignIn {
  std::string flow_id;
  base::SecretBytes verifier;
  ed25519::SigningKey signing_key;
  std::optional<base::SecretBytes> code;  // the browser code, once a return was accepted
  task::Clock::Steady::time_point started;
  std::shared_ptr<StopSignal> stop;
  bool finishing = false;

  // Every field duplicated except the stop signal, which the copy shares.
  PendingSignIn copy() const;
};

// The prepared and the pending sign-in of this process, each behind its own lock (never both
// held at once). Registered by the setup hook.
class SignInState {
 public:
  // `show_main` brings the main window forward when a sign-in return is accepted.
  explicit SignInState(const task::Clock& clock, std::function<void(framework::App&)> show_main = nullptr)
      : show_main(std::move(show_main)), clock_(clock) {}

  // Stores `p`, stopping and dropping an older prepared sign-in. False when the slot is
  // unusable: `p` is then stopped and dropped, since no start could ever take it.
  bool store_prepared(Prepared p);
  // Takes the prepared sign-in out; nothing when there is none or the slot is unusable.
  std::optional<Prepared> take_prepared();
  // Stores `p`, stopping and dropping an older pending sign-in. False when the slot is
  // unusable: `p` is then stopped and dropped, since no return could ever reach it.
  bool store_pending(PendingSignIn p);

  // Stores `code` for the pending sign-in of `flow` when it waits for its browser. A return
  // after the sign-in window, for any flow, drops the pending sign-in and stops its listener.
  bool accept_callback(std::string_view flow, std::string_view code);
  // A copy of the returned sign-in of `flow` within its window, marked as finishing.
  Result<PendingSignIn> begin_finish(std::string_view flow);
  // Drops the pending sign-in of `flow` (when it is that one) and stops its listener.
  void finished(std::string_view flow);

  task::Clock::Steady::time_point now() const { return clock_.now(); }

  poison::Mutex<std::optional<Prepared>> prepared;
  poison::Mutex<std::optional<PendingSignIn>> pending_sign_in;
  const std::function<void(framework::App&)> show_main;

 private:
  bool within_window(const PendingSignIn& p) const { return clock_.now() - p.started <= kSignInWindow; }
  const task::Clock& clock_;
};

// 43 bytes of the unpadded base64url alphabet (the text of 32 bytes).
bool token_shaped(std::string_view text);

// A sign-in return: (flow id, browser code) when `url` is one, nothing otherwise. Pure. The
// deep-link intake and the loopback listener both check returns with it.
std::optional<std::pair<std::string, std::string>> auth_callback(std::string_view url);

// Hands a sign-in return (flow id and browser code) to the pending sign-in. Accepted: the page
// hears "morva://identity-callback" and the main window comes forward. False when refused or
// when there is no sign-in state.
bool deliver(framework::App& app, const std::string& flow, const std::string& code);

// Makes the verifier and the client key, stores them as the prepared sign-in and answers the
// prepare body.
Result<OrderedJson> prepare_with(SignInState& state, bool create, const std::string& redirect_uri,
                                                     std::shared_ptr<StopSignal> stop);

// The checked start: the started answer and the handoff link to open (normalised). The
// prepared sign-in is consumed whatever the outcome.
struct Start {
  OrderedJson started;
  std::string link;
};
Result<Start> start_with(SignInState& state, const Json& answer,
                                             std::span<const std::string> handoff_origins);

// The signed finish body of a returned sign-in; `label` is the 38-byte finish context label.
Result<OrderedJson> finish_body(const PendingSignIn& pending, std::string_view label);

// The commands "identity_sign_in_prepare", "identity_sign_in_start", "identity_sign_in_finish".
boost::asio::awaitable<void> identity_sign_in_prepare(framework::App& app, framework::InvokeRequest call,
                                                      framework::Responder r);
boost::asio::awaitable<void> identity_sign_in_start(framework::App& app, framework::InvokeRequest call,
                                                    framework::Responder r);
boost::asio::awaitable<void> identity_sign_in_finish(framework::App& app, framework::InvokeRequest call,
                                                     framework::Responder r);

}  // namespace morva::native_signin
