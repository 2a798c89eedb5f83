#pragma once
// A 32-byte key kept as text in one item of the desktop keyring, as the session files' key and
// the device wrapping key are. Each user decides what a missing, unreadable or unreachable item
// means and whether the process keeps what it read; this owns what they share: the key's bytes
// (a wiping buffer), its text in the item, fresh keys, and one lock per item and process, so
// that looking and then storing is one step and two first uses at the same moment make one key.

#include <cstddef>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/secret_bytes.h"

namespace morva::framework {

class App;

class KeyringKey {
 public:
  static constexpr std::size_t kSize = 32;

  // How the key is written in its item.
  enum class Text {
    base64,     // standard alphabet with "=" padding, 44 characters
    base64url,  // URL-safe alphabet without padding, 43 characters
  };
  // Why an item's text is not a key.
  enum class Unreadable { malformed, wrong_length };

  KeyringKey() = default;
  KeyringKey(const KeyringKey&) = delete;
  KeyringKey& operator=(const KeyringKey&) = delete;

  // The app's one KeyringKey for the item (service, account), made on first use; it lives as
  // long as the app.
  static KeyringKey& of(App& app, std::string_view service, std::string_view account);

  // The item to oneself while looking at, storing or removing it, and what the process keeps
  // of it. Not reentrant: one Hold per thread and item.
  class Hold {
   public:
    explicit Hold(KeyringKey& item) : item_(item), lock_(item.mu_) {}

    // The key the process kept of the item, if it kept one.
    const std::optional<base::SecretBytes>& kept() const { return item_.kept_; }
    void keep(const base::SecretBytes& key) { item_.kept_ = key.clone(); }
    // The reason the item could not be used, if the process kept one.
    const std::optional<std::string>& failure() const { return item_.failure_; }
    void keep_failure(std::string reason) { item_.failure_ = std::move(reason); }

   private:
    KeyringKey& item_;
    std::lock_guard<std::mutex> lock_;
  };

  // 32 fresh bytes from the kernel's random source; the error is the errno of the failed call.
  static std::expected<base::SecretBytes, int> fresh();
  // The key as the item's text.
  static base::SecretBytes encode(const base::SecretBytes& key, Text text);
  // The item's text as a key: strictly decoded (what the encoder would not have written is
  // malformed) and exactly 32 bytes.
  static std::expected<base::SecretBytes, Unreadable> decode(std::string_view item, Text text);

 private:
  std::mutex mu_;
  std::optional<base::SecretBytes> kept_;
  std::optional<std::string> failure_;
};

}  // namespace morva::framework
