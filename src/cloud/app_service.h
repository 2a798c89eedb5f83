#pragma once
// Which API origins the page may bind the cloud bridge to.

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/url.h"

namespace morva::app_service {

// https anywhere; plain http only on the loopback ("localhost", 127.x.x.x, ::1). `what` names
// the value in the message.
std::expected<void, std::string> require_secure_url(std::string_view url_text, std::string_view what);

// The four allowed origins: https on each web domain and on its "api." host.
std::vector<std::string> allowed_api_origins(std::span<const std::string> web_domains);

// An API origin that is well formed, secure and one of the allowed origins.
std::expected<url::Url, std::string> check_api_base(std::string_view text, std::span<const std::string> web_domains);

}  // namespace morva::app_service
