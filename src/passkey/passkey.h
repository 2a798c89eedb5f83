#pragma once
// The WebAuthn bridge: the plugin "passkey" and the page's commands. Where the application's
// authenticator serves the product's relying party, the plugin's page script replaces
// navigator.credentials' public-key calls with "passkey_get" and "passkey_create"; elsewhere
// pages keep the web view's own WebAuthn and the commands refuse.

#include <string>
#include <string_view>

#include <utility>  // before asio: its awaitable.hpp uses std::exchange

#include <boost/asio/awaitable.hpp>

#include "framework/app.h"

namespace morva::passkey {

inline constexpr std::string_view kNoAuthenticatorText =
    "passkeys in the app need a platform authenticator, and this system has none";

// The product's relying-party id (a release setting); empty when no settings are registered.
std::string relying_party_id(const framework::App& app);
// Whether the application's authenticator serves the product's relying party.
bool supported(framework::App& app);

// The page script, compiled in.
std::string_view page_script();

// The plugin: its page script only where passkeys are supported.
framework::Plugin init();

// "passkey_inapp_supported": true or false.
void inapp_supported_command(framework::App&, const framework::InvokeRequest&, const framework::Responder&);
// "passkey_get" and "passkey_create" {"requestJson"}: the credential's WebAuthn JSON as text, or
// a PasskeyError.
boost::asio::awaitable<void> get_command(framework::App&, framework::InvokeRequest, framework::Responder);
boost::asio::awaitable<void> create_command(framework::App&, framework::InvokeRequest, framework::Responder);

}  // namespace morva::passkey
