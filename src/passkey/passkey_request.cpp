/*
 * Turns the page's WebAuthn options into an authenticator request. request_for reads the
 * relying-party id and the hints, then picks one of two builders; both start from base_request and
 * fill in the rest through small readers that leave the options unchanged. A missing or
 * undecodable challenge or user id, or a missing user name, ends in a TypeError, while an unusable
 * list entry or PRF salt is left out.
 */
#include "passkey/passkey_request.h"

#include <algorithm>
#include <initializer_list>
#include <limits>

#include "base/base64.h"
#include "base/json_read.h"

namespace morva::passkey_request {

using framework::AuthenticatorRequest;
using framework::CeremonyKind;
using framework::CredentialProvider;
using passkey::PasskeyError;

namespace {

// The member at the end of `path` through nested objects, or nothing.
const Json* at(const Json& j, std::initializer_list<std::string_view> path) {
  // Takes one key per step and gives null at the first parent that is not an object or lacks the
  // key. The result points into `j`, so it is valid only while that document lives unchanged.
  const Json* cur = &j;
  for (auto key : path) {
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(key);
    if (it == cur->end()) return nullptr;
    cur = &*it;
  }
  return cur;
}

// Null covers a member of another type too, so bytes_of reports a numeric challenge as missing.
const std::string* string_at(const Json& j, std::initializer_list<std::string_view> path) {
  const Json* v = at(j, path);
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

std::unexpected<PasskeyError> type_error(std::string message) {
  return std::unexpected(PasskeyError("TypeError", std::move(message)));
}

// The part every kind and provider shares; the provider's own members are added by the caller.
struct Registration {
  std::string name;
  std::vector<std::uint8_t> user_id;
};
// Refuses in the order user, name, id. A `user` that is not an object passes the first check and
// is refused as "user.name is missing", because the lookup inside it finds nothing.
Built<Registration> registration_user(const Json& options) {
  const Json* user = at(options, {"user"});
  if (!user) return type_error("user is missing");
  const std::string* name = string_at(*user, {"name"});
  if (!name) return type_error("user.name is missing");
  return Registration{*name, MORVA_TRY(bytes_of(*user, "id"))};
}

AuthenticatorRequest base_request(CredentialProvider provider, std::string_view rp_id, Kind kind,
                                  std::vector<std::uint8_t> challenge) {
  AuthenticatorRequest r;
  r.provider = provider;
  r.kind = kind == Kind::Get ? CeremonyKind::Assertion : CeremonyKind::Registration;
  r.rp_id = std::string(rp_id);
  r.challenge = std::move(challenge);
  return r;
}

framework::ResidentKey resident_key(const Json& options) {
  using framework::ResidentKey;
  // A residentKey string decides alone; requireResidentKey counts only without one, and only as a
  // real boolean true.
  const Json* selection = at(options, {"authenticatorSelection"});
  if (!selection) return ResidentKey::Discouraged;
  if (const std::string* text = string_at(*selection, {"residentKey"})) {
    if (*text == "required") return ResidentKey::Required;
    if (*text == "preferred") return ResidentKey::Preferred;
    return ResidentKey::Discouraged;
  }
  const Json* require = at(*selection, {"requireResidentKey"});
  return require && require->is_boolean() && require->get<bool>() ? ResidentKey::Required : ResidentKey::Discouraged;
}

}  // namespace

Built<Json> parse_options(std::string_view text) {
  auto options = json_read::parse(text);
  if (!options) return type_error("the options are not JSON");
  return std::move(*options);
}

std::optional<std::string> rp_id_of(Kind kind, const Json& options) {
  const std::string* id = kind == Kind::Create ? string_at(options, {"rp", "id"}) : string_at(options, {"rpId"});
  if (!id) return std::nullopt;
  return *id;
}

Built<std::vector<std::uint8_t>> bytes_of(const Json& object, std::string_view name) {
  const std::string* text = string_at(object, {name});
  if (!text) return type_error(std::string(name) + " is missing");
  // Padding is cut from a view before decoding, so the page's string stays as it is: "AQI=" is
  // decoded as "AQI", the bytes 1 and 2.
  std::string_view unpadded = *text;
  while (unpadded.ends_with('=')) unpadded.remove_suffix(1);
  auto bytes = base64::decode_url(unpadded);
  if (!bytes) return type_error(std::string(name) + " is not base64url");
  return std::move(*bytes);
}

std::optional<std::string> text(const Json& user) {
  const std::string* name = string_at(user, {"displayName"});
  if (!name) return std::nullopt;
  return *name;
}

std::optional<framework::UserVerification> user_verification(const Json& options) {
  const std::string* text = string_at(options, {"userVerification"});
  // The nested member is read when the top-level one is absent or not a string, so the same
  // function serves both kinds of ceremony.
  if (!text) text = string_at(options, {"authenticatorSelection", "userVerification"});
  if (text && *text == "required") return framework::UserVerification::Required;
  if (text && *text == "discouraged") return std::nullopt;
  return framework::UserVerification::Preferred;
}

std::optional<framework::PrfSalts> prf_eval(const Json& options) {
  const Json* eval = at(options, {"extensions", "prf", "eval"});
  if (!eval) return std::nullopt;
  auto first = bytes_of(*eval, "first");
  if (!first) return std::nullopt;
  framework::PrfSalts salts{std::move(*first), std::nullopt};
  // A bad second salt is dropped without giving up the first.
  if (auto second = bytes_of(*eval, "second")) salts.second = std::move(*second);
  return salts;
}

std::vector<Hint> hints(const Json& options) {
  std::vector<Hint> out;
  const Json* list = at(options, {"hints"});
  if (!list || !list->is_array()) return out;
  for (const auto& item : *list) {
    if (!item.is_string()) continue;
    const auto& t = item.get_ref<const std::string&>();
    std::optional<Hint> hint;
    if (t == "security-key") hint = Hint::SecurityKey;
    else if (t == "client-device") hint = Hint::ClientDevice;
    else if (t == "hybrid") hint = Hint::Hybrid;
    // A repeated hint keeps its first place: ["hybrid", "other", "security-key", "hybrid"] gives
    // Hybrid, SecurityKey. Unknown words leave no gap, so a known one after them can still be the
    // front that request_for looks at.
    if (hint && std::ranges::find(out, *hint) == out.end()) out.push_back(*hint);
  }
  return out;
}

std::vector<framework::CredentialId> descriptor_ids(const Json& list) {
  std::vector<framework::CredentialId> out;
  if (!list.is_array()) return out;
  for (const auto& item : list)
    if (auto id = bytes_of(item, "id")) out.push_back(std::move(*id));
  return out;
}

std::vector<framework::SecurityKeyDescriptor> security_key_descriptors(const Json& list) {
  std::vector<framework::SecurityKeyDescriptor> out;
  if (!list.is_array()) return out;
  for (const auto& item : list) {
    auto id = bytes_of(item, "id");
    if (!id) continue;
    framework::SecurityKeyDescriptor d{std::move(*id), {}};
    // An entry needs only a decodable id; transports add to it. {"id": "AQID", "transports":
    // ["usb", "internal"]} gives the bytes 1, 2, 3 with Usb, and an entry with no known transport
    // is kept with an empty list.
    if (const Json* transports = at(item, {"transports"}); transports && transports->is_array()) {
      for (const auto& t : *transports) {
        if (t == "usb") d.transports.push_back(framework::Transport::Usb);
        else if (t == "nfc") d.transports.push_back(framework::Transport::Nfc);
        else if (t == "ble") d.transports.push_back(framework::Transport::Bluetooth);
      }
    }
    out.push_back(std::move(d));
  }
  return out;
}

std::vector<std::int64_t> cose_algorithms(const Json& list) {
  std::vector<std::int64_t> out;
  if (!list.is_array()) return out;
  for (const auto& item : list) {
    const Json* alg = at(item, {"alg"});
    if (!alg) continue;
    // The parser stores non-negative integers as unsigned, and is_number_integer holds for both
    // forms: -7 takes this branch, 7 the next. The limit there keeps the cast in range, so
    // 9223372036854775808 is dropped instead of turning negative. A value such as -7.0 matches
    // neither.
    if (alg->is_number_integer() && !alg->is_number_unsigned()) {
      out.push_back(alg->get<std::int64_t>());
    } else if (alg->is_number_unsigned() &&
               alg->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      out.push_back(static_cast<std::int64_t>(alg->get<std::uint64_t>()));
    }
  }
  return out;
}

Built<AuthenticatorRequest> make_request(std::string_view rp_id, Kind kind, const Json& options) {
  auto r = base_request(CredentialProvider::Platform, rp_id, kind, MORVA_TRY(bytes_of(options, "challenge")));
  if (kind == Kind::Get) {
    r.user_verification = user_verification(options);
    if (const Json* allowed = at(options, {"allowCredentials"})) r.allowed = descriptor_ids(*allowed);
    if (auto salts = prf_eval(options)) r.prf = framework::PrfInput{std::move(salts)};
    return r;
  }
  auto user = MORVA_TRY(registration_user(options));
  r.user_name = std::move(user.name);
  r.user_id = std::move(user.user_id);
  // The dereference holds because registration_user has already refused options without a user.
  // Without a displayName this stays empty, while the security-key request falls back to the name.
  r.display_name = text(*at(options, {"user"}));
  r.user_verification = user_verification(options);
  // Linux keeps platform passkeys on security keys, where nothing else stops a registration
  // from replacing the user's passkey: the key has to see what the page excludes.
  if (const Json* excluded = at(options, {"excludeCredentials"})) r.excluded = security_key_descriptors(*excluded);
  // Any value asks: without usable salts only whether the credential supports PRF.
  if (at(options, {"extensions", "prf"})) r.prf = framework::PrfInput{prf_eval(options)};
  return r;
}

Built<AuthenticatorRequest> make_security_key_request(std::string_view rp_id, Kind kind, const Json& options) {
  auto r = base_request(CredentialProvider::SecurityKey, rp_id, kind, MORVA_TRY(bytes_of(options, "challenge")));
  // A null Json serves for an absent list, since the list readers return empty for anything but an
  // array. It is static because the lambda returns a reference to it.
  static const Json kNone;
  auto list = [&](std::string_view name) -> const Json& {
    const Json* v = at(options, {name});
    return v ? *v : kNone;
  };
  if (kind == Kind::Get) {
    r.allowed_keys = security_key_descriptors(list("allowCredentials"));
    r.user_verification = user_verification(options);
    return r;
  }
  auto user = MORVA_TRY(registration_user(options));
  // Has to come before the next line moves user.name away, since the name is the fallback.
  r.display_name = text(*at(options, {"user"})).value_or(user.name);
  r.user_name = std::move(user.name);
  r.user_id = std::move(user.user_id);
  r.algorithms = cose_algorithms(list("pubKeyCredParams"));
  // Reached for an absent list and for one without a usable entry, so a registration request
  // always names an algorithm.
  if (r.algorithms.empty()) r.algorithms = {-7};  // ES256
  r.resident_key = resident_key(options);
  r.excluded = security_key_descriptors(list("excludeCredentials"));
  r.user_verification = user_verification(options);
  return r;
}

Built<AuthenticatorRequest> request_for(Kind kind, const Json& options) {
  const std::string rp_id = rp_id_of(kind, options).value_or("");
  auto h = hints(options);
  // Only the first understood hint counts: ["hybrid", "security-key"] goes to the platform
  // builder, as do options without hints.
  if (!h.empty() && h.front() == Hint::SecurityKey) return make_security_key_request(rp_id, kind, options);
  return make_request(rp_id, kind, options);
}

}  // namespace morva::passkey_request
