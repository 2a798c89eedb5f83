#pragma once
// A PRF output from one of the user's passkeys ("dk_passkey_prf"): an assertion of the product's
// relying party with the PRF extension and the page's salt, run by the application's
// authenticator over the main window. Its slot is its own: it never blocks the WebAuthn bridge,
// nor the bridge it.

#include <expected>
#include <memory>
#include <optional>

#include <utility>  // before asio: its awaitable.hpp uses std::exchange

#include <boost/asio/awaitable.hpp>

#include "base/secret_bytes.h"
#include "device_keys/error.h"
#include "device_keys/prf.h"
#include "framework/app.h"
#include "framework/authenticator.h"
#include "passkey/in_flight.h"

namespace morva::passkey_prf {

inline constexpr std::size_t kOutputSize = 32;
inline constexpr std::string_view kUnsupportedText =
    "passkey PRF needs a platform authenticator, and this system has none";

// The 32-byte output, or the refusal.
using Outcome = std::expected<base::SecretBytes, device_keys::DkError>;
using Sender = in_flight::Sender<Outcome>;

class PrfDelegate final : public framework::AuthenticatorDelegate {
 public:
  PrfDelegate(framework::Window anchor, Sender sender) : anchor_(std::move(anchor)), sender_(std::move(sender)) {}
  void completed(framework::Credential credential) override;
  void failed(const framework::AuthenticatorFailure& failure) override;
  void finish(Outcome outcome) { sender_.send(std::move(outcome)); }
  bool answered() const { return !sender_.open(); }

 private:
  framework::Window anchor_;
  Sender sender_;
};

using Slot = in_flight::Slot<PrfDelegate>;

// The authenticator's request: a platform assertion with a fresh 32-byte challenge, user
// verification required, the allowed credentials when there are any, and the salt as PRF input.
framework::AuthenticatorRequest assertion_for(const device_keys::PrfInput& input);

// On the main thread: refuses while a request waits or without an anchor, else performs it.
void start(framework::App& app, const std::optional<framework::Window>& anchor, const device_keys::PrfInput& input,
           Sender sender);

// "dk_passkey_prf" {"request"}: the output as unpadded base64url, or a DkError.
boost::asio::awaitable<void> prf_command(framework::App&, framework::InvokeRequest, framework::Responder);
// "dk_passkey_prf_supported": true or false.
boost::asio::awaitable<void> supported_command(framework::App&, framework::InvokeRequest, framework::Responder);

}  // namespace morva::passkey_prf
