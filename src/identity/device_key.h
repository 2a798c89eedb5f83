#pragma once
// The session-store key: 32 bytes that seal the session files. It lives in the desktop keyring
// as padded Base64; an older install's key file is moved into the keyring once, and a key file
// in the data directory stands in whenever the keyring cannot be used. Never cached: every call
// asks the keyring again.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/secret_bytes.h"
#include "framework/keyring.h"

namespace morva::framework {
class App;
}

namespace morva::device_key {

inline constexpr std::string_view kService = "inc.drov.morva";
inline constexpr std::string_view kLabel = "Drov session-store key";
inline constexpr std::size_t kKeySize = 32;

// The text store behind the keyring, one text per account.
class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // The account's text; nothing when it has no item.
  virtual std::expected<std::optional<base::SecretBytes>, std::string> read(std::string_view account) = 0;
  // Replaces the account's text.
  virtual std::expected<void, std::string> write(std::string_view account, const base::SecretBytes& text) = 0;
};

// The desktop keyring under the service "inc.drov.morva". Failures read "keyring entry: {}"
// (the keyring could not be reached), "keyring get: {}" (an item that stays locked is
// "keyring get: the item is locked", never "none") and "keyring set: {}".
class KeyringStore final : public SecretStore {
 public:
  explicit KeyringStore(framework::Keyring& keyring) : keyring_(keyring) {}
  std::expected<std::optional<base::SecretBytes>, std::string> read(std::string_view account) override;
  std::expected<void, std::string> write(std::string_view account, const base::SecretBytes& text) override;

 private:
  framework::Keyring& keyring_;
};

// The key in the file at `path`: present only when it reads and holds exactly 32 bytes.
std::optional<base::SecretBytes> read_file_key(const std::filesystem::path& path);

// The key for `account` (32 bytes). On any keyring failure one "[device_key]" line goes to
// standard error and the key file `file_name` in the data directory is used, made when needed.
// The whole lookup-then-store is one step within the process, so first calls at the same
// moment make one key. Blocks on the keyring and the disk: call it from the blocking pool.
std::expected<base::SecretBytes, std::string> get(framework::App& app, std::string_view account,
                                                  std::string_view file_name);
// The same on a given store and data directory (what `get` does with the app's).
std::expected<base::SecretBytes, std::string> get_with(SecretStore& store,
                                                       const std::expected<std::filesystem::path, std::string>& dir,
                                                       std::string_view account, std::string_view file_name);

}  // namespace morva::device_key
