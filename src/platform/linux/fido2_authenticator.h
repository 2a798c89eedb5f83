#pragma once
// Passkey ceremonies on FIDO2 security keys (USB, and NFC readers libfido2 reaches), for Linux,
// which has no platform authenticator. Both providers run on the key: a platform request makes
// or uses a discoverable ES256 credential with hmac-secret (so the PRF works) and comes back as
// the platform kind; a security-key request keeps its own rules. The client's share of WebAuthn
// (client data, attestation object, PRF salts) is done here. libfido2's blocking calls run on a
// thread of the ceremony's own; the user is asked through the desktop's Prompt, on the main
// thread, with no time limit.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "framework/authenticator.h"
#include "framework/platform.h"
#include "platform/linux/fido2_prompt.h"

namespace morva::fido2 {

// The codes the bridge maps (cancelled: "NotAllowedError"; excluded: "InvalidStateError";
// failed: "UnknownError" with the description).
inline constexpr std::int64_t kCancelled = 1001, kFailed = 1004, kExcluded = 1006;
inline constexpr std::string_view kDomain = "fido2";

class Fido2Authenticator final : public framework::Authenticator {
 public:
  Fido2Authenticator(framework::Platform& platform, Prompt& prompt);
  ~Fido2Authenticator() override;
  Fido2Authenticator(const Fido2Authenticator&) = delete;
  Fido2Authenticator& operator=(const Fido2Authenticator&) = delete;

  // Before the loop runs.
  void configure(const framework::AuthenticatorSettings& settings) override;
  // The product's relying party: keys are asked when a ceremony starts, not before.
  bool supported_for(std::string_view rp_id) const override;
  // Main thread. One ceremony at a time: another one while it runs fails at once ("busy").
  void perform(framework::AuthenticatorRequest request, const framework::Window& anchor,
               std::weak_ptr<framework::AuthenticatorDelegate> delegate) override;
  void shutdown() override;

  struct Ceremony;

 private:
  void cancel(Ceremony& c);
  void work(const std::shared_ptr<Ceremony>& c);
  void finish_worker();

  framework::Platform& platform_;
  Prompt& prompt_;
  std::string rp_id_;
  std::optional<std::filesystem::path> test_device_;
  std::shared_ptr<Ceremony> current_;  // main thread only
  std::thread worker_;                 // main thread only
};

}  // namespace morva::fido2
