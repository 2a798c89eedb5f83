#include "device_keys/key_source.h"

#include <string>

#include "framework/app.h"

namespace morva::device_keys {

namespace {

using framework::KeyringKey;

DkError unreadable(std::string_view why) {
  return {"KeyUnavailable", "keychain_unreadable: the Keychain item " + std::string(why), "keychain_unreadable"};
}

// The item's text as a key: strict unpadded base64url of exactly 32 bytes.
DkResult<base::SecretBytes> parse_item(const base::SecretBytes& item) {
  auto key = KeyringKey::decode(item.view(), KeyringKey::Text::base64url);
  if (key) return std::move(*key);
  return std::unexpected(unreadable(key.error() == KeyringKey::Unreadable::malformed ? "is malformed"
                                                                                      : "has the wrong length"));
}

DkResult<base::SecretBytes> create(framework::Keyring& keyring) {
  auto fresh = KeyringKey::fresh();
  if (!fresh) return std::unexpected(DkError::io(fresh.error()));
  const base::SecretBytes item = KeyringKey::encode(*fresh, KeyringKey::Text::base64url);
  if (auto stored = keyring.store(kKeyService, kKeyAccount, kKeyLabel, item); !stored)
    return std::unexpected(keyring_error(KeyringOp::Write, stored.error()));
  return std::move(*fresh);
}

}  // namespace

KeychainKeySource::KeychainKeySource(framework::App& app)
    : KeychainKeySource(app.platform().keyring(), KeyringKey::of(app, kKeyService, kKeyAccount)) {}

// One wrapping key per device: without the item's lock, two first uses could each create a key
// and the later store would replace the earlier, orphaning what was sealed under it.
DkResult<std::optional<base::SecretBytes>> KeychainKeySource::get(bool create_missing) {
  KeyringKey::Hold held(item_);
  auto item = keyring_.read(kKeyService, kKeyAccount);
  if (!item) return std::unexpected(keyring_error(KeyringOp::Read, item.error()));
  if (*item) return parse_item(**item);
  if (!create_missing) return std::nullopt;
  return create(keyring_);
}

DkResult<> KeychainKeySource::destroy() {
  KeyringKey::Hold held(item_);
  if (auto removed = keyring_.remove(kKeyService, kKeyAccount); !removed)
    return std::unexpected(keyring_error(KeyringOp::Delete, removed.error()));
  return {};
}

}  // namespace morva::device_keys
