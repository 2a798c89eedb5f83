#pragma once
// The device wrapping key: 32 random bytes kept in the user's keyring, never shown to the page,
// never cached here (every use reads the keyring again).

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "device_keys/error.h"
#include "framework/keyring.h"

namespace morva::device_keys {

inline constexpr std::string_view kKeyService = "inc.drov.morva.device-keys";
inline constexpr std::string_view kKeyAccount = "wallet-wrapping-key";
inline constexpr std::string_view kKeyLabel = "Drov device wrapping key";

// 32 key bytes, zeroed when dropped (a moved-from key is zeroed too).
class WrappingKey {
 public:
  static constexpr std::size_t kSize = 32;
  WrappingKey() = default;
  explicit WrappingKey(std::span<const std::byte, kSize> bytes);
  WrappingKey(WrappingKey&& other) noexcept;
  WrappingKey& operator=(WrappingKey&& other) noexcept;
  WrappingKey(const WrappingKey&) = delete;
  WrappingKey& operator=(const WrappingKey&) = delete;
  ~WrappingKey() { wipe(); }

  std::span<const std::byte, kSize> bytes() const { return bytes_; }
  void wipe();

 private:
  std::array<std::byte, kSize> bytes_{};
};

class KeySource {
 public:
  virtual ~KeySource() = default;
  // The key; with `create`, a missing key is made and stored first. Nothing only when there is
  // no key and `create` is false.
  virtual DkResult<std::optional<WrappingKey>> get(bool create) = 0;
  // Removes the key; a missing key is not an error.
  virtual DkResult<> destroy() = 0;
};

// The key as an item of the desktop keyring. An item that is not exactly 43 characters of
// unpadded base64url for 32 bytes is an error for every `get` and is never repaired: only
// `destroy` removes it. Within the process, reading-then-creating and destroying are one step
// each, so two first uses at the same moment make one key, not two.
class KeychainKeySource final : public KeySource {
 public:
  explicit KeychainKeySource(framework::Keyring& keyring) : keyring_(keyring) {}
  DkResult<std::optional<WrappingKey>> get(bool create) override;
  DkResult<> destroy() override;

 private:
  framework::Keyring& keyring_;
};

}  // namespace morva::device_keys
