/*
 * Finds or makes the key that seals the session files, trying process memory, then the keyring,
 * then a file. `get` only gathers the app's store and data directory; `get_with` holds the shared
 * item and decides. `from_keyring` reads, migrates or creates the keyring's key, and its failure
 * is remembered in the item, so that this call and later ones go to `from_file`. A cancelled
 * failure is the exception: it ends the call and is not remembered.
 */
#include "identity/device_key.h"

#include <system_error>

#include "base/fs.h"
#include "base/log.h"
#include "base/secret_bytes.h"
#include "framework/app.h"

namespace morva::device_key {

namespace {

using base::cleanse;
using framework::KeyringKey;

Result<base::SecretBytes> fresh_key() {
  auto key = KeyringKey::fresh();
  if (!key) return fail(std::system_category().message(key.error()));
  return std::move(*key);
}

// The keyring's answer for the account, or the reason it cannot be used.
std::expected<base::SecretBytes, StoreFailure> from_keyring(SecretStore& store, const std::filesystem::path& key_file,
                                                           std::string_view account) {
  // A failed read leaves here as a failure and is never taken for an empty account, which would
  // write a new key over the stored one.
  const auto item = MORVA_TRY(store.read(account));
  if (item) {
    auto key = KeyringKey::decode(item->view(), KeyringKey::Text::base64);
    if (key) return std::move(*key);
    if (key.error() == KeyringKey::Unreadable::malformed)
      return std::unexpected(StoreFailure("key decode: not canonical padded Base64"));
    return std::unexpected(StoreFailure("stored key has wrong length"));
  }

  // An existing file key goes before a fresh one, so sessions sealed under it can still be opened.
  auto migrated = read_file_key(key_file);
  const bool migration = migrated.has_value();
  base::SecretBytes key;
  if (migration) {
    key = std::move(*migrated);
  } else {
    auto made = fresh_key();
    if (!made) return std::unexpected(StoreFailure(std::move(made.error().text)));
    key = std::move(*made);
  }
  const base::SecretBytes text = KeyringKey::encode(key, KeyringKey::Text::base64);
  // A key counts as the keyring's only after this write succeeds; on failure the old file has not
  // been touched and `from_file` can still use it.
  MORVA_TRY(store.write(account, text));
  if (!migration) return key;

  auto back = store.read(account);
  // The file goes only when the read worked, found an item and gave the same text; until then it
  // may be the sole copy of the key.
  if (back && *back && **back == text) {
    std::error_code ignored;
    std::filesystem::remove(key_file, ignored);
  } else {
    base::diag("[device_key]", "keychain did not read back the migrated key; keeping the file");
  }
  return key;
}

Result<base::SecretBytes> from_file(const Result<std::filesystem::path>& dir,
                                                        std::string_view file_name) {
  if (!dir) return std::unexpected(dir.error());
  std::error_code ec;
  std::filesystem::create_directories(*dir, ec);
  if (ec) return fail(ec.message());
  const auto path = *dir / file_name;
  if (auto key = read_file_key(path)) return std::move(*key);
  auto key = fresh_key();
  if (!key) return fail("write key: " + key.error().text);
  // Atomic: a crash never leaves a short key file behind, and the new file is 0600 from the start.
  auto written = fs::write_atomic(path, std::span(reinterpret_cast<const std::uint8_t*>(key->data()), key->size()), 0600);
  if (!written) return fail("write key: " + written.error().text);
  return key;
}

}  // namespace

std::expected<std::optional<base::SecretBytes>, StoreFailure> KeyringStore::read(std::string_view account) {
  auto item = keyring_.read(kService, account);
  if (item) return std::move(*item);
  const framework::KeyringError& e = item.error();
  // Tested first because on a read only this case sets the flag that stops `get_with` from turning
  // to the file.
  if (e.cancelled) return std::unexpected(StoreFailure("keyring get: " + e.message, true));
  if (e.unreachable) return std::unexpected(StoreFailure("keyring entry: " + e.message));
  if (e.domain == "secret-error" && e.code == 2) return std::unexpected(StoreFailure("keyring get: the item is locked"));
  return std::unexpected(StoreFailure("keyring get: " + e.message));
}

std::expected<void, StoreFailure> KeyringStore::write(std::string_view account, const base::SecretBytes& text) {
  if (auto stored = keyring_.store(kService, account, kLabel, text); !stored)
    return std::unexpected(StoreFailure("keyring set: " + stored.error().message, stored.error().cancelled));
  return {};
}

std::optional<base::SecretBytes> read_file_key(const std::filesystem::path& path) {
  // The limit is well above 32 bytes, so a 33-byte file is seen as the wrong size, not cut to fit.
  auto bytes = fs::read_file(path, 4096);
  if (!bytes) return std::nullopt;
  std::optional<base::SecretBytes> key;
  if (bytes->size() == kKeySize) key.emplace(std::string_view(*bytes));
  // Wiped on both outcomes: a file of the wrong size may still hold key material.
  cleanse(*bytes);
  return key;
}

Result<base::SecretBytes> get_with(KeyringKey& item, SecretStore& store,
                                                       const Result<std::filesystem::path>& dir,
                                                       std::string_view account, std::string_view file_name) {
  // Lives to the end of the function, so the file fallback runs under it too and two first callers
  // cannot each make a key file.
  KeyringKey::Hold held(item);
  if (held.kept()) return held.kept()->clone();
  if (!held.failure()) {
    std::string reason;
    if (!dir) {
      reason = dir.error().text;
    } else {
      auto key = from_keyring(store, *dir / file_name, account);
      if (key) {
        held.keep(*key);
        return std::move(*key);
      }
      // The process is ending: a new key file now would only seal a last write under a key the
      // next start does not look for first.
      if (key.error().cancelled) return fail(std::move(key.error().text));
      reason = key.error().text;
    }
    // Said once: every later call of the process takes the file the same way, for the same reason.
    base::diag("[device_key]",
               "keychain unavailable for " + std::string(account) + " (" + reason + "); using file-backed key");
    held.keep_failure(std::move(reason));
  }
  return from_file(dir, file_name);
}

Result<base::SecretBytes> get(framework::App& app, std::string_view account,
                                                  std::string_view file_name) {
  KeyringStore store(app.platform().keyring());
  Result<std::filesystem::path> dir;
  // A missing directory is passed on and not returned at once: `get_with` looks for a kept key
  // first and needs no directory then.
  if (auto d = app.data_dir()) {
    dir = std::move(*d);
  } else {
    dir = std::unexpected(std::move(d.error()));
  }
  return get_with(KeyringKey::of(app, kService, account), store, dir, account, file_name);
}

}  // namespace morva::device_key
