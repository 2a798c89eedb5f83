#pragma once
// The session-store key: 32 bytes that seal the session files. It lives in the desktop keyring
// as padded Base64; an older install's key file is moved into the keyring once, and a key file
// in the data directory stands in for a process that cannot reach the keyring. Once the process
// has the keyring's key it keeps it: a keyring that dies, locks or hangs later must not make it
// seal the session under another key (and so sign the user out at the next start).

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/secret_bytes.h"
#include "framework/keyring.h"
#include "framework/keyring_key.h"

namespace morva::framework {
class App;
}

namespace morva::device_key {

inline constexpr std::string_view kService = "inc.drov.morva";
inline constexpr std::string_view kLabel = "Drov session-store key";
inline constexpr std::size_t kKeySize = framework::KeyringKey::kSize;

// A failure of the text store: its display text, and whether the call was given up because the
// process is ending (then no key file may stand in).
struct StoreFailure {
  std::string text;
  bool cancelled = false;
  StoreFailure(std::string t, bool c = false) : text(std::move(t)), cancelled(c) {}  // NOLINT: a text is a failure
};

// The text store behind the keyring, one text per account.
class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // The account's text; nothing when it has no item.
  virtual std::expected<std::optional<base::SecretBytes>, StoreFailure> read(std::string_view account) = 0;
  // Replaces the account's text.
  virtual std::expected<void, StoreFailure> write(std::string_view account, const base::SecretBytes& text) = 0;
};

// The desktop keyring under the service "inc.drov.morva". Failures read "keyring entry: {}"
// (the keyring could not be reached), "keyring get: {}" (an item that stays locked is
// "keyring get: the item is locked", never "none") and "keyring set: {}".
class KeyringStore final : public SecretStore {
 public:
  explicit KeyringStore(framework::Keyring& keyring) : keyring_(keyring) {}
  std::expected<std::optional<base::SecretBytes>, StoreFailure> read(std::string_view account) override;
  std::expected<void, StoreFailure> write(std::string_view account, const base::SecretBytes& text) override;

 private:
  framework::Keyring& keyring_;
};

// The key in the file at `path`: present only when it reads and holds exactly 32 bytes.
std::optional<base::SecretBytes> read_file_key(const std::filesystem::path& path);

// The key for `account` (32 bytes). The keyring's key once the process has it; until then the
// keyring is asked, and on its failure one "[device_key]" line goes to standard error and the
// key file `file_name` in the data directory is used, made when needed (for every later call
// too, without asking the keyring again or repeating the line). A call given up because the
// process is ending fails without touching the file. Blocks on the keyring and the disk: call it
// from the blocking pool.
Result<base::SecretBytes> get(framework::App& app, std::string_view account,
                                                  std::string_view file_name);
// The same on a given item, store and data directory (what `get` does with the app's). What the
// process learned of the keyring is kept in `item`: the key it read from or stored in the
// keyring, for the rest of the process, or the failure that met it before that, so that a hung
// keyring costs one time-out and not one per file. Lookup-then-store runs under the item's lock,
// so first calls at the same moment make one key.
Result<base::SecretBytes> get_with(framework::KeyringKey& item, SecretStore& store,
                                                       const Result<std::filesystem::path>& dir,
                                                       std::string_view account, std::string_view file_name);

}  // namespace morva::device_key
