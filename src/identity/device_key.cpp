#include "identity/device_key.h"

#include <mutex>
#include <system_error>
#include <vector>

#include <openssl/crypto.h>

#include "base/base64.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/secret_bytes.h"
#include "crypto/random.h"
#include "framework/app.h"

namespace morva::device_key {

namespace {

// Without it, two first calls could each store a key: the later store wins and files sealed
// under the other key never open again.
std::mutex& key_mutex() {
  static std::mutex mu;
  return mu;
}

using base::cleanse;

std::expected<base::SecretBytes, std::string> fresh_key() {
  base::SecretBytes key(kKeySize);
  if (auto drawn = random::fill(key.span()); !drawn)
    return std::unexpected(std::system_category().message(drawn.error()));
  return key;
}

base::SecretBytes encode(const base::SecretBytes& key) {
  std::string text = base64::encode(std::span(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()));
  base::SecretBytes out(text);
  cleanse(text);
  return out;
}

// The keyring's answer for the account, or the reason it cannot be used.
std::expected<base::SecretBytes, std::string> from_keyring(SecretStore& store, const std::filesystem::path& key_file,
                                                           std::string_view account) {
  auto item = store.read(account);
  if (!item) return std::unexpected(std::move(item.error()));
  if (*item) {
    auto decoded = base64::decode((*item)->view());
    if (!decoded) return std::unexpected("key decode: not canonical padded Base64");
    if (decoded->size() != kKeySize) {
      cleanse(*decoded);
      return std::unexpected("stored key has wrong length");
    }
    base::SecretBytes key(std::as_bytes(std::span(*decoded)));
    cleanse(*decoded);
    return key;
  }

  auto migrated = read_file_key(key_file);
  const bool migration = migrated.has_value();
  base::SecretBytes key;
  if (migration) {
    key = std::move(*migrated);
  } else {
    auto made = fresh_key();
    if (!made) return std::unexpected(std::move(made.error()));
    key = std::move(*made);
  }
  const base::SecretBytes text = encode(key);
  if (auto written = store.write(account, text); !written) return std::unexpected(std::move(written.error()));
  if (!migration) return key;

  auto back = store.read(account);
  if (back && *back && **back == text) {
    std::error_code ignored;
    std::filesystem::remove(key_file, ignored);
  } else {
    base::diag("[device_key]", "keychain did not read back the migrated key; keeping the file");
  }
  return key;
}

std::expected<base::SecretBytes, std::string> from_file(const std::expected<std::filesystem::path, std::string>& dir,
                                                        std::string_view file_name) {
  if (!dir) return std::unexpected(dir.error());
  std::error_code ec;
  std::filesystem::create_directories(*dir, ec);
  if (ec) return std::unexpected(ec.message());
  const auto path = *dir / file_name;
  if (auto key = read_file_key(path)) return std::move(*key);
  auto key = fresh_key();
  if (!key) return std::unexpected("write key: " + key.error());
  // Atomic: a crash never leaves a short key file behind, and the new file is 0600 from the start.
  auto written = fs::write_atomic(path, std::span(reinterpret_cast<const std::uint8_t*>(key->data()), key->size()), 0600);
  if (!written) return std::unexpected("write key: " + written.error());
  return key;
}

}  // namespace

std::expected<std::optional<base::SecretBytes>, std::string> KeyringStore::read(std::string_view account) {
  auto item = keyring_.read(kService, account);
  if (item) return std::move(*item);
  const framework::KeyringError& e = item.error();
  if (e.unreachable) return std::unexpected("keyring entry: " + e.message);
  if (e.domain == "secret-error" && e.code == 2) return std::unexpected("keyring get: the item is locked");
  return std::unexpected("keyring get: " + e.message);
}

std::expected<void, std::string> KeyringStore::write(std::string_view account, const base::SecretBytes& text) {
  if (auto stored = keyring_.store(kService, account, kLabel, text); !stored)
    return std::unexpected("keyring set: " + stored.error().message);
  return {};
}

std::optional<base::SecretBytes> read_file_key(const std::filesystem::path& path) {
  auto bytes = fs::read_file(path, 4096);
  if (!bytes) return std::nullopt;
  std::optional<base::SecretBytes> key;
  if (bytes->size() == kKeySize) key.emplace(std::string_view(*bytes));
  cleanse(*bytes);
  return key;
}

std::expected<base::SecretBytes, std::string> get_with(SecretStore& store,
                                                       const std::expected<std::filesystem::path, std::string>& dir,
                                                       std::string_view account, std::string_view file_name) {
  std::lock_guard one_at_a_time(key_mutex());
  std::string reason;
  if (!dir) {
    reason = dir.error();
  } else {
    auto key = from_keyring(store, *dir / file_name, account);
    if (key) return key;
    reason = std::move(key.error());
  }
  base::diag("[device_key]",
             "keychain unavailable for " + std::string(account) + " (" + reason + "); using file-backed key");
  return from_file(dir, file_name);
}

std::expected<base::SecretBytes, std::string> get(framework::App& app, std::string_view account,
                                                  std::string_view file_name) {
  KeyringStore store(app.platform().keyring());
  std::expected<std::filesystem::path, std::string> dir;
  if (auto d = app.data_dir()) {
    dir = std::move(*d);
  } else {
    dir = std::unexpected(d.error().text);
  }
  return get_with(store, dir, account, file_name);
}

}  // namespace morva::device_key
