#pragma once
// The deployment values compiled into a release (config/release-settings.json): host names,
// origins, the update base, the release key. The scripted desktop can replace them at start
// from a settings file, which may also carry two values that exist for tests only.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace morva::release_settings {

// The brand in menu labels, document window titles, the downloads code and the sign-in pages.
inline constexpr const char* kBrand = "Drov";

// Bare lower-case host names.
struct Hosts {
  std::string payment_checkout, payment_api;
  std::string product_api, product_sfu, identity_mediator;
  std::string work_api, work_ws, work_sfu, work_mail;
  bool operator==(const Hosts&) const = default;
};

// Where a connection to a "host:port" goes instead of resolving the host.
struct Endpoint {
  std::string ip;  // IPv4 dotted quad or IPv6 without brackets
  std::uint16_t port = 0;
  bool operator==(const Endpoint&) const = default;
};

struct ReleaseSettings {
  std::string web_domain;       // the product's web site
  std::string work_web_domain;  // the second web domain, the work one
  Hosts hosts;
  std::string identity_origin;   // "https://host" (a port only when not 443)
  std::string update_base;       // https URL, no trailing "/", query or fragment
  std::string release_key;       // standard Base64 of a minisign public-key file, 152 characters
  std::string relying_party_id;  // bare host name
  std::string finish_label;      // exactly 38 printable ASCII bytes

  // Tests only: a settings file may set these; the compiled-in text never does.
  std::map<std::string, Endpoint> resolve;  // key "host:port"
  std::optional<std::filesystem::path> extra_ca_file;
  // The file a native-client update replaces and a restart runs, in place of the running
  // executable.
  std::optional<std::filesystem::path> installed_executable;
  // The socket of a software FIDO2 authenticator, the only one passkey ceremonies then use.
  std::optional<std::filesystem::path> fido_test_device;
  // How long a security key may stay silent in the middle of a call before it counts as
  // gone; tests shorten it.
  std::optional<std::chrono::milliseconds> fido_silence;

  // The endpoint a network client connects to for host:port, or nothing to resolve it.
  const Endpoint* resolved(std::string_view host, std::uint16_t port) const;

  bool operator==(const ReleaseSettings&) const = default;
};

using Result = morva::Result<ReleaseSettings>;

// The compiled-in settings: parse_compiled over config/release-settings.json.
Result compiled();

// Settings text in the compiled-in form: every key present and valid, no test-only key.
Result parse_compiled(std::string_view json_text);

// `base` with the values of the keys that `file` holds. A "hosts" object replaces the hosts
// it names and keeps the others; every other key replaces its whole value. Unknown keys,
// wrong types and invalid values are refused.
Result apply_overrides(ReleaseSettings base, const nlohmann::json& file);

// apply_overrides with the JSON read from a settings file.
Result apply_override_file(ReleaseSettings base, const std::filesystem::path& file);

// A bare lower-case DNS name: labels of a-z, 0-9 and "-" (not at either end), no trailing dot.
bool is_bare_host(std::string_view text);

}  // namespace morva::release_settings
