#pragma once
// The sealed session files in the data directory: "session.json" (the API session),
// "identity-session.bin" (the identity client's cookies) and "identity-logout-pending.bin".
// Each is nonce (12) ‖ AES-256-GCM ciphertext ‖ tag (16) under the session-store key, with no
// associated data. Readers never fail: a file that does not open is absent.

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/secret_bytes.h"

namespace morva::framework {
class App;
}

namespace morva::session_file {

inline constexpr std::string_view kSessionName = "session.json";
inline constexpr std::string_view kIdentityName = "identity-session.bin";
inline constexpr std::string_view kLogoutPendingName = "identity-logout-pending.bin";
inline constexpr std::string_view kKeyAccount = "session-store-key";
inline constexpr std::string_view kKeyFile = "session.key";

// The API session kept in "session.json". The cookie and the token are wiped when dropped.
struct StoredSession {
  std::string cookie;
  std::string jwt;
  std::string api_url;
  bool logout_pending = false;

  StoredSession() = default;
  StoredSession(std::string c, std::string j, std::string a, bool pending = false)
      : cookie(std::move(c)), jwt(std::move(j)), api_url(std::move(a)), logout_pending(pending) {}
  StoredSession(const StoredSession&) = default;
  StoredSession(StoredSession&&) = default;
  StoredSession& operator=(const StoredSession&) = default;
  StoredSession& operator=(StoredSession&&) = default;
  ~StoredSession();
  bool operator==(const StoredSession&) const = default;

  // Compact JSON: "cookie", "jwt", "api_url", then "logout_pending":true only when set.
  std::string to_json() const;
  // An object with each of "cookie", "jwt", "api_url" once as a string and "logout_pending" at
  // most once as a boolean (other keys skipped), or an array of three or four values in that
  // order; nothing else, and no key twice.
  static std::optional<StoredSession> from_json(std::string_view text);
};

class SessionFile {
 public:
  // The data directory (made when missing) joined with `name`, and the session-store key. A
  // key file that holds another key is the spare: files a process sealed under it while it
  // could not reach the keyring still open. Errors: "app_data_dir: {}", "mkdir: {}", or the
  // key's own.
  static Result<SessionFile> open_named(framework::App& app, std::string_view name);
  // A handle on a given path and key (tests, and what open_named builds). Writes seal under
  // `key`; reads try `key`, then `spare`.
  SessionFile(std::filesystem::path path, base::SecretBytes key, std::optional<base::SecretBytes> spare = {})
      : path_(std::move(path)), key_(std::move(key)), spare_(std::move(spare)) {}

  const std::filesystem::path& path() const { return path_; }

  std::optional<base::SecretBytes> read_bytes() const;
  // Replaces the whole file at once (temporary file made 0600, synced, renamed over it).
  // Errors: "encrypt session", "write session: {}".
  Result<> write_bytes(std::span<const std::byte> plaintext) const;
  std::optional<StoredSession> read() const;
  Result<> write(const StoredSession& session) const;
  // Deletes the file; false when it could not (a missing file included).
  bool remove() const;

 private:
  std::filesystem::path path_;
  base::SecretBytes key_;
  std::optional<base::SecretBytes> spare_;
};

// The three files opened together, in this order; the first failure is the answer.
struct SessionFiles {
  SessionFile session;
  SessionFile identity;
  SessionFile logout_pending;

  static Result<SessionFiles> open(framework::App& app);
};

// Removes the temporary files that killed writes of the session files (and of the key file)
// left in the data directory `dir`.
void remove_leftovers(const std::filesystem::path& dir);

// The sealed form of `plaintext` under `key` with `nonce`; the file format.
std::optional<std::string> seal(std::span<const std::byte> key, std::span<const std::byte> nonce,
                                std::span<const std::byte> plaintext);
// The plaintext of a sealed file, or nothing when it does not open under `key`.
std::optional<base::SecretBytes> unseal(std::span<const std::byte> key, std::string_view sealed);

}  // namespace morva::session_file
