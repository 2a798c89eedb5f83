/*
 * Turns the page's argument into a checked PrfInput in two stages. read_prf_request accepts the
 * object or the array form and looks only at shape and types; parse_prf_request takes its result,
 * compares the relying party, decodes the base64url and applies the limits. Both stop at the first
 * fault and keep no state between calls.
 */
#include "device_keys/prf.h"

#include <array>
#include <optional>

#include "device_keys/sealed.h"
#include "framework/args.h"

namespace morva::device_keys {

namespace args = framework::args;

namespace {

// The value points into the call's JSON, so it must not outlive the call. Null means the field is
// absent; a JSON null is present and fails as a type mismatch.
struct Field {
  std::string_view key;
  const Json* value = nullptr;
};

// A refusal's reason, or nothing.
std::optional<std::string> read_string(const Json& j, std::string& out) {
  if (!j.is_string()) return args::mismatch(j, "a string");
  out = j.get<std::string>();
  return std::nullopt;
}

// Items before a bad one stay in `out`, but read_prf_request returns no request once a reason is
// set.
std::optional<std::string> read_list(const Json& j, std::vector<std::string>& out) {
  if (!j.is_array()) return args::mismatch(j, "a sequence");
  for (const auto& item : j) {
    if (!item.is_string()) return args::mismatch(item, "a string");
    out.push_back(item.get<std::string>());
  }
  return std::nullopt;
}

// Type faults in the order of the fields come before a missing field.
std::optional<std::string> read_fields(const std::array<Field, 3>& fields, PrfRequest& out) {
  if (fields[0].value)
    if (auto bad = read_string(*fields[0].value, out.rp_id)) return bad;
  if (fields[1].value)
    if (auto bad = read_string(*fields[1].value, out.salt)) return bad;
  if (fields[2].value)
    if (auto bad = read_list(*fields[2].value, out.allow_credentials)) return bad;
  // Only rpId and salt are required. For {"salt": 5} the type fault has already been returned, so
  // the missing rpId is not what gets reported.
  for (std::size_t i = 0; i < 2; ++i)
    if (!fields[i].value) return "missing field `" + std::string(fields[i].key) + "`";
  return std::nullopt;
}

}  // namespace

Result<PrfRequest> read_prf_request(const framework::InvokeRequest& call) {
  const Json* j = MORVA_TRY(args::required<const Json*>(call, "request"));
  // The order matters twice: read_fields goes by index, and the array form is matched by position.
  std::array<Field, 3> fields{Field{"rpId"}, Field{"salt"}, Field{"allowCredentials"}};
  std::optional<std::string> bad;
  if (j->is_object()) {
    // The bridge's JSON reader has kept the last of two equal keys already.
    for (auto& f : fields)
      if (auto it = j->find(f.key); it != j->end()) f.value = &*it;
  } else if (j->is_array()) {
    // With two elements the third field stays null and the credential list stays empty.
    if (j->size() < 2 || j->size() > 3)
      bad = "invalid length " + std::to_string(j->size()) + ", expected 2 or 3 elements";
    else
      for (std::size_t i = 0; i < j->size(); ++i) fields[i].value = &(*j)[i];
  } else {
    bad = args::mismatch(*j, "a PrfRequest record");
  }
  PrfRequest request;
  if (!bad) bad = read_fields(fields, request);
  if (bad) return fail(args::invalid(call.cmd, "request", *bad));
  return request;
}

DkResult<PrfInput> parse_prf_request(const PrfRequest& request, std::string_view product_rp_id) {
  auto invalid = [](std::string message) { return std::unexpected(DkError{"InvalidInput", std::move(message), {}}); };
  if (request.rp_id != product_rp_id) return invalid("RP ID " + request.rp_id + " is not allowed");
  auto salt = MORVA_TRY(decode_b64_arg("salt", request.salt, kSaltLimit));
  // The upper bound is still needed after decoding: the text may have 344 characters, which decode
  // to 258 bytes.
  if (salt.empty() || salt.size() > kSaltLimit) return invalid("salt is 1 to 256 bytes");
  if (request.allow_credentials.size() > kMaxAllowCredentials) return invalid("too many allowCredentials");
  PrfInput input{request.rp_id, std::move(salt), {}};
  // The page's order and duplicates are kept. An empty list leaves credential_ids empty, and
  // assertion_for then names no credentials.
  for (const auto& text : request.allow_credentials) {
    const auto id = MORVA_TRY(decode_b64_arg("allowCredentials", text, kCredentialIdLimit));
    // The limit itself is refused: 1023 bytes pass and 1024 do not, though the text bound of 1368
    // characters would let 1026 bytes through.
    if (id.empty() || id.size() >= kCredentialIdLimit) return invalid("a credential ID is 1 to 1023 bytes");
    auto bytes = reinterpret_cast<const std::uint8_t*>(id.data());
    input.credential_ids.emplace_back(bytes, bytes + id.size());
  }
  return input;
}

}  // namespace morva::device_keys
