/*
 * Turns the end of a ceremony into what the page receives, and records failures.
 * read_authorization picks by credential kind which response and extension results go into the
 * envelope that credential_json builds. On the other path error_for maps the system's code to a
 * DOMException name, and write_failure_record sends the same line to stderr and to the log file.
 * The two paths share no state.
 */
#include "passkey/passkey_result.h"

#include <fcntl.h>
#include <unistd.h>

#include <span>

#include "base/ascii.h"
#include "base/base64.h"
#include "base/log.h"
#include "base/rfc3339.h"
#include "base/xdg_dirs.h"

namespace morva::passkey_result {

using framework::Credential;

namespace {

std::string b64(std::span<const std::uint8_t> bytes) { return base64::encode_url(bytes); }
// Views the bytes in place, so the raw secret is not copied before encoding.
std::string b64(const base::SecretBytes& bytes) {
  return base64::encode_url(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Json registration_response(const Credential& c, Json transports) {
  Json response = Json::object();
  response["clientDataJSON"] = b64(c.client_data_json);
  response["attestationObject"] = c.attestation_object ? b64(*c.attestation_object) : std::string();
  response["transports"] = std::move(transports);
  return response;
}

Json assertion_response(const Credential& c) {
  Json response = Json::object();
  response["clientDataJSON"] = b64(c.client_data_json);
  response["authenticatorData"] = b64(c.authenticator_data);
  response["signature"] = b64(c.signature);
  // The member is there in either case: null says that the authenticator gave no user id.
  response["userHandle"] = c.user_id.empty() ? Json(nullptr) : Json(b64(c.user_id));
  return response;
}

// Json keeps its members sorted, which is the order the page's JSON is written in.
Json credential_json(const Credential& c, std::string_view attachment, Json response, Json extensions) {
  Json j = Json::object();
  j["id"] = b64(c.id);
  // JSON cannot hold raw bytes, so both ids carry the same base64url text.
  j["rawId"] = b64(c.id);
  j["type"] = "public-key";
  j["authenticatorAttachment"] = attachment;
  j["response"] = std::move(response);
  j["clientExtensionResults"] = std::move(extensions);
  return j;
}

// Lets prf_json take an absent output as null. The pointer leads into the credential and must not
// outlive it.
const base::SecretBytes* present(const std::optional<base::SecretBytes>& b) { return b ? &*b : nullptr; }

}  // namespace

std::optional<Json> prf_json(const base::SecretBytes* first, const base::SecretBytes* second,
                             std::optional<bool> enabled) {
  Json prf = Json::object();
  // Tests for presence, not truth: a false value is still reported as {"enabled": false}. With
  // `enabled` absent and no first output the object stays empty and the result is nothing, even if
  // a second output exists.
  if (enabled) prf["enabled"] = *enabled;
  if (first) {
    Json results = Json::object();
    results["first"] = b64(*first);
    if (second) results["second"] = b64(*second);
    prf["results"] = std::move(results);
  }
  if (prf.empty()) return std::nullopt;
  return prf;
}

Json security_key_registration_json(const Credential& c) {
  Json transports = Json::array();
  // Only "bluetooth" changes its name, to "ble"; a transport not matched here is dropped and the
  // credential is still reported.
  for (const auto& t : c.transports) {
    if (t == "usb" || t == "nfc") transports.push_back(t);
    else if (t == "bluetooth") transports.push_back("ble");
  }
  return credential_json(c, "cross-platform", registration_response(c, std::move(transports)), Json::object());
}

passkey::Outcome read_authorization(const Credential& c) {
  switch (c.kind) {
    case Credential::Kind::PlatformRegistration: {
      Json extensions = {{"credProps", {{"rk", true}}}};
      if (c.prf)
        if (auto prf = prf_json(present(c.prf->first), present(c.prf->second), c.prf->supported))
          extensions["prf"] = std::move(*prf);
      return credential_json(c, "platform", registration_response(c, Json::array({"internal", "hybrid"})),
                             std::move(extensions));
    }
    case Credential::Kind::PlatformAssertion: {
      Json extensions = Json::object();
      // An assertion reports PRF only with a first output, and passes no `enabled`, so that member
      // appears in registrations alone.
      if (c.prf && c.prf->first)
        if (auto prf = prf_json(present(c.prf->first), present(c.prf->second), std::nullopt))
          extensions["prf"] = std::move(*prf);
      return credential_json(c, "platform", assertion_response(c), std::move(extensions));
    }
    case Credential::Kind::SecurityKeyRegistration:
      return security_key_registration_json(c);
    case Credential::Kind::SecurityKeyAssertion:
      return credential_json(c, "cross-platform", assertion_response(c), Json::object());
    case Credential::Kind::Other:
      break;
  }
  // Reached by the Other kind, which breaks out of the switch; the other cases return.
  return std::unexpected(passkey::PasskeyError("UnknownError", "not a passkey credential"));
}

passkey::PasskeyError error_for(const framework::AuthenticatorFailure& f) {
  switch (f.code) {
    case 1001:  // cancelled
    case 1003:  // not handled
    case 1005:  // not interactive
      return {"NotAllowedError", f.description};
    case 1006:  // matched an excluded credential
      return {"InvalidStateError", f.description};
    case 1004: {  // failed: the relying party's association is the one cause the page can act on
      std::string lower = f.description;
      for (auto& c : lower) c = ascii::lower(c);
      // The wording matters: domain_refusal_reason looks for "cannot be validated" in a DataError,
      // so this prefix is what gives the page the reason "rp_unverified". A 1004 whose description
      // has neither word leaves the switch and becomes an UnknownError.
      if (lower.find("associated") != std::string::npos || lower.find("domain") != std::string::npos)
        return {"DataError", "RP ID cannot be validated: " + f.description};
      break;
    }
    default:
      break;
  }
  return {"UnknownError", "ASAuthorizationError " + std::to_string(f.code) + ": " + f.description};
}

std::string failure_line(const framework::AuthenticatorFailure& f) {
  return "passkey ceremony failed: domain=" + f.domain + " code=" + std::to_string(f.code) + " message=" + f.description;
}

std::optional<std::filesystem::path> log_file(std::string_view app_folder) {
  auto state = xdg::state_home();
  if (!state) return std::nullopt;
  return *state / app_folder / "passkey.log";
}

void write_failure_record(const framework::AuthenticatorFailure& failure, std::chrono::system_clock::time_point now,
                          std::string_view app_folder) {
  const std::string line = failure_line(failure);
  // Comes before the file work, so the line reaches stderr even when one of the returns below
  // skips the log.
  base::diag("[passkey]", line);
  auto file = log_file(app_folder);
  if (!file) return;
  std::error_code ec;
  std::filesystem::create_directories(file->parent_path(), ec);  // 0777 before the umask
  if (ec) return;
  // O_APPEND places each write at the current end of the file, so records from several processes
  // do not overwrite each other. O_CLOEXEC keeps the descriptor out of programs started meanwhile.
  const int fd = ::open(file->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  // Time, text and newline are joined first so that a single write can carry the record.
  const std::string record = rfc3339::format_utc(now) + " " + line + "\n";
  (void)!::write(fd, record.data(), record.size());  // one write: appended whole
  ::close(fd);
}

}  // namespace morva::passkey_result
