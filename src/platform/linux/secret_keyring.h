#pragma once
// The keyring on the Secret Service of the session bus, through libsecret.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include <gio/gio.h>
#include <libsecret/secret.h>

#include "framework/keyring.h"
#include "platform/linux/gobject_ptr.h"
#include "task/clock.h"

namespace morva::linux_desktop {

// Items carry the attributes "service" and "account" (schema "inc.drov.morva.Secret", whose
// name is not matched, so items stored by other tools for the same pair are found too) and
// are created in the default collection, which is made (with the keyring's own prompt) when the
// keyring has none. Locked items are unlocked on the way, which may show the desktop's unlock
// prompt; a dismissed prompt is not shown again in the same process (storing then fails at
// once, as it did). The bus is reached on the first call, not at start-up; without a session bus
// every call answers a failure. A call that finds the keyring ended (crashed, restarted) is made
// once more on a fresh connection, so a keyring started again is reached again. A keyring that
// lets one call wait out the bus's time-out is left alone after it: later calls answer that
// failure at once, except that one of them, at most once every 30 s, first asks the keyring
// for a property with a one-second bound and, answered, uses it again. So a hung keyring costs
// one time-out per stall, and one that goes on (or is started again) is reached again.
class SecretServiceKeyring final : public framework::Keyring {
 public:
  framework::KeyringResult<std::optional<base::SecretBytes>> read(std::string_view service,
                                                                  std::string_view account) override;
  framework::KeyringResult<> store(std::string_view service, std::string_view account, std::string_view label,
                                   const base::SecretBytes& secret) override;
  framework::KeyringResult<> remove(std::string_view service, std::string_view account) override;
  void cancel() override;

  // The clock spaces the keyring's probes after a time-out; the system's by default.
  SecretServiceKeyring();
  explicit SecretServiceKeyring(std::shared_ptr<task::Clock> clock);
  ~SecretServiceKeyring() override;
  SecretServiceKeyring(const SecretServiceKeyring&) = delete;
  SecretServiceKeyring& operator=(const SecretServiceKeyring&) = delete;

 private:
  // Runs `f` on the connected service under the lock, unless the keyring hung and has not
  // answered since.
  template <class F>
  auto call(F&& f) -> decltype(f(std::declval<SecretService*>()));
  // After a time-out: whether the keyring answers again, asked at most once per probe spacing.
  // Nothing when it does; else the failure the call answers.
  std::optional<framework::KeyringError> still_hung();

  std::shared_ptr<task::Clock> clock_;
  // Every bus call takes it; cancelled once, for good, when the process ends.
  GCancellable* cancellable_;
  // One call at a time: they share the service connection, and a prompt is the user's.
  std::mutex mu_;
  GObjectPtr<SecretService> service_;              // made on the first call, dropped when its keyring ends
  bool answered_ = false;                          // the service answered a ping on this connection
  bool dismissed_ = false;                         // the user dismissed the prompt for a default collection
  std::optional<framework::KeyringError> hung_;    // the time-out that ended a call, until the keyring answers
  task::Clock::Steady::time_point next_probe_;     // while hung: no probe before then
};

}  // namespace morva::linux_desktop
