#pragma once
// The device wrapping key: 32 random bytes kept in the user's keyring, never shown to the page,
// never cached here (every use reads the keyring again).

#include <optional>
#include <string_view>

#include "base/secret_bytes.h"
#include "device_keys/error.h"
#include "framework/keyring.h"
#include "framework/keyring_key.h"

namespace morva::framework {
class App;
}

namespace morva::device_keys {

inline constexpr std::string_view kKeyService = "inc.drov.morva.device-keys";
inline constexpr std::string_view kKeyAccount = "wallet-wrapping-key";
inline constexpr std::string_view kKeyLabel = "Drov device wrapping key";

class KeySource {
 public:
  virtual ~KeySource() = default;
  // The key (32 bytes); with `create`, a missing key is made and stored first. Nothing only when
  // there is no key and `create` is false.
  virtual DkResult<std::optional<base::SecretBytes>> get(bool create) = 0;
  // Removes the key; a missing key is not an error.
  virtual DkResult<> destroy() = 0;
};

// The key as an item of the desktop keyring. An item that is not exactly 43 characters of
// unpadded base64url for 32 bytes is an error for every `get` and is never repaired: only
// `destroy` removes it. Reading-then-creating and destroying are one step each under the
// item's lock (`item`, the process's one for the item), so two first uses at the same moment
// make one key, not two. Nothing is kept in `item`.
class KeychainKeySource final : public KeySource {
 public:
  KeychainKeySource(framework::Keyring& keyring, framework::KeyringKey& item) : keyring_(keyring), item_(item) {}
  // The source with the app's keyring and the app's item.
  explicit KeychainKeySource(framework::App& app);
  DkResult<std::optional<base::SecretBytes>> get(bool create) override;
  DkResult<> destroy() override;

 private:
  framework::Keyring& keyring_;
  framework::KeyringKey& item_;
};

}  // namespace morva::device_keys
