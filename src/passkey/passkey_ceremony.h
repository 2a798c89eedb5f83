#pragma once
// A WebAuthn ceremony of the page ("passkey_get", "passkey_create"): checked on the runtime,
// then started on the main thread with the application's authenticator over the main window,
// and answered by its delegate. One ceremony at a time: a second is refused while the first
// waits for the user.

#include <memory>
#include <optional>
#include <string_view>

#include <utility>  // before asio: its awaitable.hpp uses std::exchange

#include <boost/asio/awaitable.hpp>

#include "framework/app.h"
#include "framework/authenticator.h"
#include "passkey/in_flight.h"
#include "passkey/passkey_error.h"
#include "passkey/passkey_request.h"

namespace morva::passkey_ceremony {

using Sender = in_flight::Sender<passkey::Outcome>;

// Answers its ceremony once: the credential's JSON, or the failure (recorded first).
class PasskeyDelegate final : public framework::AuthenticatorDelegate {
 public:
  PasskeyDelegate(framework::App& app, framework::Window anchor, Sender sender)
      : app_(app), anchor_(std::move(anchor)), sender_(std::move(sender)) {}
  void completed(framework::Credential credential) override;
  void failed(const framework::AuthenticatorFailure& failure) override;
  void finish(passkey::Outcome outcome) { sender_.send(std::move(outcome)); }
  bool answered() const { return !sender_.open(); }
  const framework::Window& anchor() const { return anchor_; }

 private:
  framework::App& app_;
  framework::Window anchor_;
  Sender sender_;
};

using Slot = in_flight::Slot<PasskeyDelegate>;

// On the main thread: refuses while a ceremony waits, else builds the request and performs it.
// Every outcome goes through `sender`, at once for a refusal.
void begin(framework::App& app, const framework::Window& anchor, passkey_request::Kind kind, const Json& options,
           Sender sender);

// The main-thread entry: "not on the main thread", "no window to present from", else begin.
void start(framework::App& app, const std::optional<framework::Window>& anchor, passkey_request::Kind kind,
           const Json& options, Sender sender);

// The whole ceremony of a command: support, the options, the relying party, the main window,
// then the wait; the slot's release step is posted once the wait has ended.
boost::asio::awaitable<passkey::Outcome> run(framework::App& app, passkey_request::Kind kind,
                                             std::string options_text);

}  // namespace morva::passkey_ceremony
