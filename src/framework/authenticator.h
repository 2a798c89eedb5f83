#pragma once
// The desktop's passkey authenticator: WebAuthn ceremonies (registrations and assertions) for a
// relying party, run by the system's platform authenticator or an external security key. The
// product builds one request record per ceremony and hands it over with a delegate; the answer
// comes back later on the main thread. Linux desktops have no platform authenticator: both
// programs run the ceremonies on FIDO2 security keys (platform/linux/fido2_authenticator.h), or
// give NoPlatformAuthenticator without them; tests script one of their own.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret_bytes.h"
#include "framework/window.h"

namespace morva::framework {

class Platform;

using CredentialId = std::vector<std::uint8_t>;

enum class CredentialProvider { Platform, SecurityKey };
enum class CeremonyKind { Assertion, Registration };
enum class UserVerification { Required, Preferred };
enum class ResidentKey { Discouraged, Preferred, Required };
enum class Transport { Usb, Nfc, Bluetooth };

// A credential a security key may use or must not create again.
struct SecurityKeyDescriptor {
  CredentialId id;
  std::vector<Transport> transports;  // empty: every transport the system supports
  bool operator==(const SecurityKeyDescriptor&) const = default;
};

struct PrfSalts {
  std::vector<std::uint8_t> first;
  std::optional<std::vector<std::uint8_t>> second;
  bool operator==(const PrfSalts&) const = default;
};

// The PRF extension's input. Without salts a registration only asks whether the new credential
// supports PRF.
struct PrfInput {
  std::optional<PrfSalts> salts;
  bool operator==(const PrfInput&) const = default;
};

// One ceremony as the authenticator takes it. Members a provider or a kind does not use stay
// empty.
struct AuthenticatorRequest {
  CredentialProvider provider = CredentialProvider::Platform;
  CeremonyKind kind = CeremonyKind::Assertion;
  std::string rp_id;
  std::vector<std::uint8_t> challenge;
  // registrations
  std::string user_name;
  std::vector<std::uint8_t> user_id;
  std::optional<std::string> display_name;
  std::vector<std::int64_t> algorithms;       // COSE numbers, security keys only
  std::optional<ResidentKey> resident_key;    // security keys only
  std::vector<SecurityKeyDescriptor> excluded;  // security keys, and platform requests on keys
  // both kinds
  std::optional<UserVerification> user_verification;  // none: the system's default
  std::vector<CredentialId> allowed;                  // platform assertions
  std::vector<SecurityKeyDescriptor> allowed_keys;    // security-key assertions
  std::optional<PrfInput> prf;                        // platform only
  bool operator==(const AuthenticatorRequest&) const = default;
};

// The PRF extension's output. The outputs are secrets.
struct PrfOutput {
  std::optional<base::SecretBytes> first;
  std::optional<base::SecretBytes> second;
  std::optional<bool> supported;  // registrations: whether the new credential supports PRF
};

// What a finished ceremony gave. Identifier, client data, authenticator data, signature and
// user id are always there; the rest may be missing.
struct Credential {
  enum class Kind {
    PlatformRegistration,
    PlatformAssertion,
    SecurityKeyRegistration,
    SecurityKeyAssertion,
    Other,  // a credential that is not a passkey (a password, say)
  };
  Kind kind = Kind::Other;
  CredentialId id;
  std::vector<std::uint8_t> client_data_json;
  std::optional<std::vector<std::uint8_t>> attestation_object;  // registrations
  std::vector<std::uint8_t> authenticator_data;                 // assertions
  std::vector<std::uint8_t> signature;                          // assertions
  std::vector<std::uint8_t> user_id;                            // assertions
  std::vector<std::string> transports;  // security-key registrations, the system's own words
  std::optional<PrfOutput> prf;
};

// A ceremony that failed, as the system reported it.
struct AuthenticatorFailure {
  std::string domain;
  std::int64_t code = 0;
  std::string description;
};

// Called once per performed request, on the main thread.
class AuthenticatorDelegate {
 public:
  virtual ~AuthenticatorDelegate() = default;
  virtual void completed(Credential credential) = 0;
  virtual void failed(const AuthenticatorFailure& failure) = 0;
};

// What the authenticator learns from the release settings at start, before the loop runs.
struct AuthenticatorSettings {
  std::string relying_party_id;  // the product's
  // Scripted desktop only: the one authenticator to use, in place of the system's devices.
  std::optional<std::filesystem::path> test_device;
  // How long a key may stay silent in the middle of a call; none: the authenticator's own.
  std::optional<std::chrono::milliseconds> silence;
};

class Authenticator {
 public:
  virtual ~Authenticator() = default;
  virtual void configure(const AuthenticatorSettings&) {}
  // Whether passkeys of `rp_id` can be used from this program. Callable from any thread.
  virtual bool supported_for(std::string_view rp_id) const = 0;
  // Starts the ceremony over `anchor`, on the main thread. Calls the delegate later, once, on
  // the main thread, when the user is done; no time limit. The delegate is not kept alive: the
  // caller holds it for as long as the ceremony runs, and one released before is never called.
  virtual void perform(AuthenticatorRequest request, const Window& anchor,
                       std::weak_ptr<AuthenticatorDelegate> delegate) = 0;
  // The program is ending: what runs is stopped, and its delegate never called. Main thread.
  virtual void shutdown() {}
};

// A system without a platform authenticator and without a way to reach security keys: no
// relying party is supported, and a request performed anyway fails.
class NoPlatformAuthenticator final : public Authenticator {
 public:
  explicit NoPlatformAuthenticator(Platform& platform) : platform_(platform) {}
  bool supported_for(std::string_view) const override { return false; }
  void perform(AuthenticatorRequest request, const Window& anchor,
               std::weak_ptr<AuthenticatorDelegate> delegate) override;

 private:
  Platform& platform_;
};

}  // namespace morva::framework
