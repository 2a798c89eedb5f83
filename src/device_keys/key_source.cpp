#include "device_keys/key_source.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include <openssl/crypto.h>

#include "base/base64.h"
#include "base/secret_bytes.h"
#include "crypto/random.h"

namespace morva::device_keys {

namespace {

// One wrapping key per device: without this, two first uses could each create a key and the
// later store would replace the earlier, orphaning what was sealed under it.
std::mutex& key_mutex() {
  static std::mutex mu;
  return mu;
}

using base::cleanse;

DkError unreadable(std::string_view why) {
  return {"KeyUnavailable", "keychain_unreadable: the Keychain item " + std::string(why), "keychain_unreadable"};
}

// The item's text as a key: strict unpadded base64url of exactly 32 bytes.
DkResult<WrappingKey> parse_item(const base::SecretBytes& item) {
  auto decoded = base64::decode_url(item.view());
  if (!decoded) return std::unexpected(unreadable("is malformed"));
  if (decoded->size() != WrappingKey::kSize) {
    cleanse(*decoded);
    return std::unexpected(unreadable("has the wrong length"));
  }
  WrappingKey key(std::as_bytes(std::span<const std::uint8_t, WrappingKey::kSize>(decoded->data(), WrappingKey::kSize)));
  cleanse(*decoded);
  return key;
}

DkResult<WrappingKey> create(framework::Keyring& keyring) {
  base::SecretBytes fresh(WrappingKey::kSize);
  if (auto drawn = random::fill(fresh.span()); !drawn) return std::unexpected(DkError::io(drawn.error()));
  std::string text = base64::encode_url(
      std::span(reinterpret_cast<const std::uint8_t*>(fresh.data()), fresh.size()));
  const base::SecretBytes item(text);
  cleanse(text);
  if (auto stored = keyring.store(kKeyService, kKeyAccount, kKeyLabel, item); !stored)
    return std::unexpected(keyring_error(KeyringOp::Write, stored.error()));
  return WrappingKey(std::span<const std::byte, WrappingKey::kSize>(fresh.data(), WrappingKey::kSize));
}

}  // namespace

WrappingKey::WrappingKey(std::span<const std::byte, kSize> bytes) { std::ranges::copy(bytes, bytes_.begin()); }

WrappingKey::WrappingKey(WrappingKey&& other) noexcept : bytes_(other.bytes_) { other.wipe(); }

WrappingKey& WrappingKey::operator=(WrappingKey&& other) noexcept {
  if (this != &other) {
    bytes_ = other.bytes_;
    other.wipe();
  }
  return *this;
}

void WrappingKey::wipe() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

DkResult<std::optional<WrappingKey>> KeychainKeySource::get(bool create_missing) {
  std::lock_guard lock(key_mutex());
  auto item = keyring_.read(kKeyService, kKeyAccount);
  if (!item) return std::unexpected(keyring_error(KeyringOp::Read, item.error()));
  if (*item) return parse_item(**item);
  if (!create_missing) return std::nullopt;
  return create(keyring_);
}

DkResult<> KeychainKeySource::destroy() {
  std::lock_guard lock(key_mutex());
  if (auto removed = keyring_.remove(kKeyService, kKeyAccount); !removed)
    return std::unexpected(keyring_error(KeyringOp::Delete, removed.error()));
  return {};
}

}  // namespace morva::device_keys
