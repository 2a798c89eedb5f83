#pragma once
// Passkey ceremonies on FIDO2 security keys (USB, and NFC readers libfido2 reaches), for Linux,
// which has no platform authenticator. Both providers run on the key: a platform request makes
// or uses a discoverable ES256 credential with hmac-secret (so the PRF works) and comes back as
// the platform kind; a security-key request keeps its own rules. The client's share of WebAuthn
// (client data, attestation object, PRF salts) is done here. libfido2's blocking calls run on a
// thread of the ceremony's own; the user is asked through the desktop's Prompt, on the main
// thread, with no time limit, but a key that goes silent in the middle of a call is given up.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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
  struct BlockedKeys;

 private:
  // Main thread: Cancel answers the page at once and stops the key's I/O, so that a key that
  // never answers cannot keep the slot. It writes to no device: the worker tells the keys.
  void cancel(const std::shared_ptr<Ceremony>& c);
  void stop(Ceremony& c);
  // Main thread: the ceremony's one answer; later ones are dropped.
  void deliver(const std::shared_ptr<Ceremony>& c, const std::function<void(framework::AuthenticatorDelegate&)>& answer);
  void work(const std::shared_ptr<Ceremony>& c);
  // Joins the workers that have ended; with `wait`, waits that long for the others first and
  // leaves those still running to end on their own.
  void reap(std::optional<std::chrono::milliseconds> wait = std::nullopt);

  framework::Platform& platform_;
  Prompt& prompt_;
  std::string rp_id_;
  std::optional<std::filesystem::path> test_device_;
  std::optional<std::chrono::milliseconds> silence_;
  std::shared_ptr<BlockedKeys> blocked_;
  std::shared_ptr<Ceremony> current_;  // main thread only
  // main thread only: a cancelled ceremony's worker may still be ending while the next runs
  std::vector<std::pair<std::shared_ptr<Ceremony>, std::thread>> workers_;
};

}  // namespace morva::fido2
