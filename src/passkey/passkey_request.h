#pragma once
// The page's WebAuthn options (JSON, binary values as base64url text) turned into one
// authenticator request: for the platform authenticator, or for a security key when the page's
// first hint asks for one. Only the members listed here are read; bad entries of lists are
// dropped, never refused. Pure: nothing here starts a ceremony.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "framework/authenticator.h"
#include "framework/json.h"
#include "passkey/passkey_error.h"

namespace morva::passkey_request {

// "get" (an assertion, "passkey_get") or "create" (a registration, "passkey_create").
enum class Kind { Get, Create };

enum class Hint { SecurityKey, ClientDevice, Hybrid };

template <class T>
using Built = std::expected<T, passkey::PasskeyError>;

// "TypeError", "the options are not JSON".
Built<Json> parse_options(std::string_view text);

// The relying-party id the kind names: "/rp/id" for create, "rpId" for get; nothing when it is
// missing or not a string.
std::optional<std::string> rp_id_of(Kind kind, const Json& options);

// The member as base64url bytes, trailing "=" allowed: "{name} is missing" when it is not a
// string, "{name} is not base64url" when it does not decode.
Built<std::vector<std::uint8_t>> bytes_of(const Json& object, std::string_view name);
// The user's "displayName" when it is a string.
std::optional<std::string> text(const Json& user);
// "userVerification", else "/authenticatorSelection/userVerification": "required" is
// Required, "discouraged" none (the system's default), anything else Preferred.
std::optional<framework::UserVerification> user_verification(const Json& options);
// The salts under "/extensions/prf/eval"; nothing when there is no usable first salt.
std::optional<framework::PrfSalts> prf_eval(const Json& options);
// The understood "hints", in order, each once.
std::vector<Hint> hints(const Json& options);
// The decodable "id"s of a descriptor list, in order.
std::vector<framework::CredentialId> descriptor_ids(const Json& list);
std::vector<framework::SecurityKeyDescriptor> security_key_descriptors(const Json& list);
// The "alg" numbers of a "pubKeyCredParams" list that are 64-bit integers.
std::vector<std::int64_t> cose_algorithms(const Json& list);

Built<framework::AuthenticatorRequest> make_request(std::string_view rp_id, Kind kind, const Json& options);
Built<framework::AuthenticatorRequest> make_security_key_request(std::string_view rp_id, Kind kind,
                                                                 const Json& options);
// The request of the provider the first hint chooses, for the kind's relying-party id.
Built<framework::AuthenticatorRequest> request_for(Kind kind, const Json& options);

}  // namespace morva::passkey_request
