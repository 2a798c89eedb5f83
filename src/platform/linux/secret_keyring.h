#pragma once
// The keyring on the Secret Service of the session bus, through libsecret.

#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include <gio/gio.h>
#include <libsecret/secret.h>

#include "framework/keyring.h"
#include "platform/linux/gobject_ptr.h"

namespace morva::linux_desktop {

// Items carry the attributes "service" and "account" (schema "inc.drov.morva.Secret", whose
// name is not matched, so items stored by other tools for the same pair are found too) and
// are created in the default collection, which is made (with the keyring's own prompt) when the
// keyring has none. Locked items are unlocked on the way, which may show the desktop's unlock
// prompt; a dismissed prompt is not shown again in the same process (storing then fails at
// once, as it did). The bus is reached on the first call, not at start-up; without a session bus
// every call answers a failure. A call that finds the keyring ended (crashed, restarted) is made
// once more on a fresh connection, so a keyring started again is reached again. A keyring that
// lets one call time out is not called again: every later call answers that failure at once, so
// a hung keyring costs one time-out per process.
class SecretServiceKeyring final : public framework::Keyring {
 public:
  framework::KeyringResult<std::optional<base::SecretBytes>> read(std::string_view service,
                                                                  std::string_view account) override;
  framework::KeyringResult<> store(std::string_view service, std::string_view account, std::string_view label,
                                   const base::SecretBytes& secret) override;
  framework::KeyringResult<> remove(std::string_view service, std::string_view account) override;
  void cancel() override;

  SecretServiceKeyring();
  ~SecretServiceKeyring() override;
  SecretServiceKeyring(const SecretServiceKeyring&) = delete;
  SecretServiceKeyring& operator=(const SecretServiceKeyring&) = delete;

 private:
  // Runs `f` on the connected service under the lock, unless the keyring has hung before.
  template <class F>
  auto call(F&& f) -> decltype(f(std::declval<SecretService*>()));

  // Every bus call takes it; cancelled once, for good, when the process ends.
  GCancellable* cancellable_;
  // One call at a time: they share the service connection, and a prompt is the user's.
  std::mutex mu_;
  GObjectPtr<SecretService> service_;              // made on the first call, dropped when its keyring ends
  bool answered_ = false;                          // the service answered a ping on this connection
  bool dismissed_ = false;                         // the user dismissed the prompt for a default collection
  std::optional<framework::KeyringError> hung_;    // the time-out that ended a call
};

}  // namespace morva::linux_desktop
