/*
 * Keeps one KeyringKey per service and account in the App's state and converts 32-byte keys to and
 * from their text. Temporary plain copies of a key are wiped before the functions return.
 */
#include "framework/keyring_key.h"

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <vector>

#include "base/base64.h"
#include "crypto/random.h"
#include "framework/app.h"

namespace morva::framework {

namespace {

// The app's items, one per service and account.
struct Items {
  // Guards the map only; work on an item is serialised by that item's own lock, taken through
  // Hold.
  std::mutex mu;
  std::map<std::string, std::unique_ptr<KeyringKey>, std::less<>> by_name;

  KeyringKey& of(std::string_view service, std::string_view account) {
    // The zero byte keeps pairs apart: without it "ab" with "c" and "a" with "bc" would share one
    // key.
    std::string name;
    name.append(service).push_back('\0');
    name.append(account);
    std::lock_guard lock(mu);
    auto it = by_name.find(name);
    if (it == by_name.end()) it = by_name.emplace(std::move(name), std::make_unique<KeyringKey>()).first;
    return *it->second;
  }
};

}  // namespace

KeyringKey& KeyringKey::of(App& app, std::string_view service, std::string_view account) {
  auto items = app.state<Items>();
  if (!items) {
    app.manage(std::make_shared<Items>());  // a racing first call's spare is dropped
    // Asks again instead of using its own object, so racing callers end up with the same Items.
    items = app.state<Items>();
  }
  return items.value()->of(service, account);
}

std::expected<base::SecretBytes, int> KeyringKey::fresh() {
  base::SecretBytes key(kSize);
  MORVA_TRY(random::fill(key.span()));
  return key;
}

base::SecretBytes KeyringKey::encode(const base::SecretBytes& key, Text text) {
  const std::span bytes(reinterpret_cast<const std::uint8_t*>(key.data()), key.size());
  std::string encoded = text == Text::base64 ? base64::encode(bytes) : base64::encode_url(bytes);
  base::SecretBytes out(encoded);
  base::cleanse(encoded);
  return out;
}

std::expected<base::SecretBytes, KeyringKey::Unreadable> KeyringKey::decode(std::string_view item, Text text) {
  auto decoded = text == Text::base64 ? base64::decode(item) : base64::decode_url(item);
  if (!decoded) return std::unexpected(Unreadable::malformed);
  std::optional<base::SecretBytes> key;
  if (decoded->size() == kSize) key.emplace(std::as_bytes(std::span(*decoded)));
  // Wiped after the copy into `key` and before the length is judged, so text of the wrong length
  // leaves no decoded bytes behind either.
  base::cleanse(*decoded);
  if (!key) return std::unexpected(Unreadable::wrong_length);
  return std::move(*key);
}

}  // namespace morva::framework
