#pragma once
// The page's request for a passkey PRF output ("dk_passkey_prf"): read from the call with the
// framework's refusal texts, then checked against the product's relying party and the limits.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret_bytes.h"
#include "device_keys/error.h"
#include "base/error.h"
#include "framework/ipc.h"

namespace morva::device_keys {

// The argument "request": an object {"rpId", "salt", "allowCredentials"?}, other keys ignored,
// or an array of the same values in that order, the third optional.
struct PrfRequest {
  std::string rp_id;
  std::string salt;                            // unpadded base64url
  std::vector<std::string> allow_credentials;  // unpadded base64url each, in the page's order
};

// The call's "request", or the framework's refusal:
//   invalid args `request` for command `{cmd}`: {reason}
Result<PrfRequest> read_prf_request(const framework::InvokeRequest& call);

// A request that passed its checks.
struct PrfInput {
  std::string rp_id;
  base::SecretBytes salt;                          // 1 to 256 bytes
  std::vector<std::vector<std::uint8_t>> credential_ids;  // 0 to 64, each 1 to 1023 bytes
};

inline constexpr std::size_t kSaltLimit = 256;
inline constexpr std::size_t kMaxAllowCredentials = 64;
inline constexpr std::size_t kCredentialIdLimit = 1024;  // the text's bound; an id is at most 1023

// The first failing check, as "InvalidInput".
DkResult<PrfInput> parse_prf_request(const PrfRequest& request, std::string_view product_rp_id);

}  // namespace morva::device_keys
