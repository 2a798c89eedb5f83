#pragma once
// The page's device-key commands. Each rejects with a DkError record, except for the
// framework's own refusal of a missing or mistyped argument.

#include <utility>

#include <boost/asio/awaitable.hpp>

#include "framework/app.h"

namespace morva::device_keys {

// "dk_ensure": makes sure the wrapping key exists; null.
boost::asio::awaitable<void> ensure_command(framework::App&, framework::InvokeRequest, framework::Responder);
// "dk_destroy" and "dk_reset_wrapping_key": removes the wrapping key; null.
boost::asio::awaitable<void> destroy_command(framework::App&, framework::InvokeRequest, framework::Responder);
// "dk_wrap" {"data", "aad"}: the sealed blob as unpadded base64url.
boost::asio::awaitable<void> wrap_command(framework::App&, framework::InvokeRequest, framework::Responder);
// "dk_unwrap" {"data", "aad"}: the plaintext as unpadded base64url.
boost::asio::awaitable<void> unwrap_command(framework::App&, framework::InvokeRequest, framework::Responder);
// "dk_store_get" {"name"}: the value as unpadded base64url, or null.
boost::asio::awaitable<void> store_get_command(framework::App&, framework::InvokeRequest, framework::Responder);
// "dk_store_put" {"name", "value"}: null.
boost::asio::awaitable<void> store_put_command(framework::App&, framework::InvokeRequest, framework::Responder);
// "dk_store_delete" {"name"}: null.
boost::asio::awaitable<void> store_delete_command(framework::App&, framework::InvokeRequest, framework::Responder);

}  // namespace morva::device_keys
