#include "platform/linux/secret_keyring.h"

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include <libsecret/secret.h>

#include "platform/linux/gobject_ptr.h"

namespace morva::linux_desktop {

namespace {

using framework::KeyringError;
using framework::KeyringResult;

// The label libsecret itself gives the default collection it makes.
constexpr const char* kDefaultCollectionLabel = "Default keyring";

// `secret_password_lookup` and `secret_password_clear` pass over locked items as if they were
// not there, so everything here goes through a search that unlocks and then checks.
const SecretSchema* schema() {
  static const SecretSchema kSchema = {
      "inc.drov.morva.Secret",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
  };
  return &kSchema;
}

KeyringError secret_error(SecretError code, std::string message) {
  return {g_quark_to_string(SECRET_ERROR), code, std::move(message)};
}

KeyringError from_gerror(const ErrorSlot& error) {
  const GError* e = error.get();
  if (!e) return secret_error(SECRET_ERROR_PROTOCOL, "the keyring failed without saying why");
  KeyringError out{g_quark_to_string(e->domain), e->code, e->message};
  out.cancelled = g_error_matches(e, G_IO_ERROR, G_IO_ERROR_CANCELLED);
  return out;
}

// A call that got no answer in the bus's time: the service is there but does not answer. (A
// service that ended mid-call is not one: the bus says "no reply" at once, and a restarted one
// may answer the next call.)
bool timed_out(const KeyringError& e) {
  if (e.domain == g_quark_to_string(G_IO_ERROR)) return e.code == G_IO_ERROR_TIMED_OUT;
  return e.domain == g_quark_to_string(G_DBUS_ERROR) &&
         (e.code == G_DBUS_ERROR_TIMEOUT || e.code == G_DBUS_ERROR_TIMED_OUT);
}

// The service ended (a crash, an upgrade, a restart of the session's daemon): nobody owns the
// name, or the unique name a connection was made to; the peer left without answering; or our
// own connection closed. A keyring started again since then is a new peer, reached only on a
// new connection.
bool gone(const KeyringError& e) {
  if (e.domain == g_quark_to_string(G_IO_ERROR)) return e.code == G_IO_ERROR_CLOSED;
  return e.domain == g_quark_to_string(G_DBUS_ERROR) &&
         (e.code == G_DBUS_ERROR_SERVICE_UNKNOWN || e.code == G_DBUS_ERROR_NAME_HAS_NO_OWNER ||
          e.code == G_DBUS_ERROR_NO_REPLY || e.code == G_DBUS_ERROR_DISCONNECTED);
}

// After a time-out, how often and how long the keyring is asked whether it answers again.
constexpr auto kProbeSpacing = std::chrono::seconds(30);
constexpr int kProbeTimeoutMs = 1000;

KeyringError cancelled_error() {
  KeyringError e{g_quark_to_string(G_IO_ERROR), G_IO_ERROR_CANCELLED, "the process is ending"};
  e.cancelled = true;
  return e;
}

struct HashTableUnref {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
struct ValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

// The attributes of one pair. Owns the strings the table points at.
class Attributes {
 public:
  Attributes(std::string_view service, std::string_view account)
      : service_(service), account_(account), table_(g_hash_table_new(g_str_hash, g_str_equal)) {
    g_hash_table_insert(table_.get(), const_cast<char*>("service"), service_.data());
    g_hash_table_insert(table_.get(), const_cast<char*>("account"), account_.data());
  }
  Attributes(Attributes&&) = delete;  // the table points into the strings
  GHashTable* get() const { return table_.get(); }

 private:
  std::string service_;
  std::string account_;
  std::unique_ptr<GHashTable, HashTableUnref> table_;
};

// The items a search found, each holding a reference.
class Items {
 public:
  explicit Items(GList* list) : list_(list) {}
  Items(Items&& other) noexcept : list_(std::exchange(other.list_, nullptr)) {}
  Items& operator=(Items&&) = delete;
  ~Items() { g_list_free_full(list_, g_object_unref); }

  template <class F>
  void each(F&& f) const {
    for (GList* l = list_; l; l = l->next) f(SECRET_ITEM(l->data));
  }
  bool any_locked() const {
    bool locked = false;
    each([&](SecretItem* item) { locked = locked || secret_item_get_locked(item); });
    return locked;
  }

 private:
  GList* list_;
};

// One cheap call to the service, answered by the keyring's own loop (a property read; the bus
// library answers a Peer ping on a thread of its own, even for a daemon whose loop is stuck).
// Made before libsecret's first call on a connection, with the bus's time-out: libsecret's
// connection makes two calls that each wait out that time-out (its properties, then the
// session), so a hung keyring would cost two of them where this costs one. After a time-out it
// is the probe, with a short bound.
KeyringResult<> ping(GCancellable* cancel, int timeout_ms = -1) {
  ErrorSlot error;
  GObjectPtr<GDBusConnection> bus = adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, cancel, error.out()));
  if (bus) {
    GVariantPtr reply(g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.freedesktop.Secret.Service", "Collections"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, timeout_ms, cancel, error.out()));
    if (reply) return {};
  }
  KeyringError e = from_gerror(error);
  e.unreachable = !e.cancelled;
  return std::unexpected(std::move(e));
}

KeyringResult<GObjectPtr<SecretService>> connect(GCancellable* cancel, bool& answered) {
  if (g_cancellable_is_cancelled(cancel)) return std::unexpected(cancelled_error());
  if (!answered) {
    MORVA_TRY(ping(cancel));
    answered = true;
  }
  ErrorSlot error;
  // A connection of our own, not libsecret's shared one, so that it can be dropped when the
  // keyring it addresses ends.
  SecretService* service =
      secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, cancel, error.out());
  if (!service) {
    KeyringError e = from_gerror(error);
    e.unreachable = !e.cancelled;
    return std::unexpected(std::move(e));
  }
  return adopt(service);
}

// Every item of the pair, in any collection, unlocked where the user lets it be. An item that
// stays locked is a failure: reading past it would answer "none" for a secret that exists, and
// storing past it would leave two items.
KeyringResult<Items> find(SecretService* service, const Attributes& attributes, bool load_secrets,
                          GCancellable* cancel) {
  const auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK |
                                                    (load_secrets ? SECRET_SEARCH_LOAD_SECRETS : 0));
  ErrorSlot error;
  Items items(secret_service_search_sync(service, schema(), attributes.get(), flags, cancel, error.out()));
  if (error) return std::unexpected(from_gerror(error));
  if (items.any_locked())
    return std::unexpected(secret_error(SECRET_ERROR_IS_LOCKED, "the keyring item stays locked"));
  return items;
}

// The collection the "default" alias names. A keyring that has none yet (one never used, as on
// a first start outside GNOME) gets one, as every Secret Service client makes it: through the
// service, which asks the user for its password in a prompt of its own. A dismissed prompt
// leaves it without one and is not shown again while `dismissed` stays set: the user answered.
KeyringResult<GObjectPtr<SecretCollection>> default_collection(SecretService* service, GCancellable* cancel,
                                                               bool& dismissed) {
  ErrorSlot error;
  GObjectPtr<SecretCollection> collection = adopt(secret_collection_for_alias_sync(
      service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, cancel, error.out()));
  if (error) return std::unexpected(from_gerror(error));
  if (!collection) {
    const auto no_default = [] {
      return std::unexpected(secret_error(SECRET_ERROR_NO_SUCH_OBJECT, "the keyring has no default collection"));
    };
    if (dismissed) return no_default();
    collection = adopt(secret_collection_create_sync(service, kDefaultCollectionLabel, SECRET_COLLECTION_DEFAULT,
                                                     SECRET_COLLECTION_CREATE_NONE, cancel, error.out()));
    if (!collection) {
      // The process ending, a keyring that stopped answering and one that ended are told as
      // such; anything else (a dismissed prompt comes back as a collection at "/") leaves it
      // without one.
      if (error) {
        KeyringError e = from_gerror(error);
        if (e.cancelled || timed_out(e) || gone(e)) return std::unexpected(std::move(e));
      }
      dismissed = true;
      return no_default();
    }
  }
  if (!secret_collection_get_locked(collection.get())) return collection;
  GList one{collection.get(), nullptr, nullptr};
  const int unlocked = secret_service_unlock_sync(service, &one, cancel, nullptr, error.out());
  if (error) return std::unexpected(from_gerror(error));
  if (unlocked < 1)
    return std::unexpected(secret_error(SECRET_ERROR_IS_LOCKED, "the default keyring stays locked"));
  return collection;
}

// Deletes `items`, except the one at the same object path as `keep` (when given).
KeyringResult<> delete_items(const Items& items, SecretItem* keep, GCancellable* cancel) {
  const std::string kept = keep ? g_dbus_proxy_get_object_path(G_DBUS_PROXY(keep)) : "";
  std::optional<KeyringError> failure;
  items.each([&](SecretItem* item) {
    if (failure || kept == g_dbus_proxy_get_object_path(G_DBUS_PROXY(item))) return;
    ErrorSlot error;
    if (!secret_item_delete_sync(item, cancel, error.out())) failure = from_gerror(error);
  });
  if (failure) return std::unexpected(*failure);
  return {};
}

}  // namespace

SecretServiceKeyring::SecretServiceKeyring() : SecretServiceKeyring(std::make_shared<task::SystemClock>()) {}

SecretServiceKeyring::SecretServiceKeyring(std::shared_ptr<task::Clock> clock)
    : clock_(std::move(clock)), cancellable_(g_cancellable_new()) {}

SecretServiceKeyring::~SecretServiceKeyring() { g_object_unref(cancellable_); }

void SecretServiceKeyring::cancel() { g_cancellable_cancel(cancellable_); }

std::optional<KeyringError> SecretServiceKeyring::still_hung() {
  const auto now = clock_->now();
  if (now < next_probe_) return hung_;
  next_probe_ = now + kProbeSpacing;
  if (auto answer = ping(cancellable_, kProbeTimeoutMs); !answer)
    return answer.error().cancelled ? answer.error() : *hung_;
  hung_.reset();
  return std::nullopt;
}

template <class F>
auto SecretServiceKeyring::call(F&& f) -> decltype(f(std::declval<SecretService*>())) {
  std::lock_guard lock(mu_);
  // A keyring that let a call wait out the bus's time-out is not called while it hangs: each
  // call would wait as long again (a user's command, or a restart's session, held for it). Only
  // a short probe now and then asks whether it answers again.
  if (hung_) {
    if (auto failure = still_hung()) return std::unexpected(std::move(*failure));
  }
  using Answer = decltype(f(std::declval<SecretService*>()));
  const auto attempt = [&]() -> Answer {
    if (!service_) service_ = MORVA_TRY(connect(cancellable_, answered_));
    return f(service_.get());
  };
  // A connection that worked before may address a keyring that has ended since: it is dropped
  // and the call made once more on a fresh one, which reaches a keyring started again.
  for (bool fresh = !service_;; fresh = true) {
    Answer answer = attempt();
    if (!answer && gone(answer.error())) {
      service_.reset();
      answered_ = false;  // a keyring started again may hang: ping it before libsecret calls it
      if (!fresh) continue;
    }
    if (!answer && timed_out(answer.error())) {
      hung_ = answer.error();
      next_probe_ = clock_->now() + kProbeSpacing;
    }
    return answer;
  }
}

KeyringResult<std::optional<base::SecretBytes>> SecretServiceKeyring::read(std::string_view service_name,
                                                                           std::string_view account) {
  return call([&](SecretService* service) -> KeyringResult<std::optional<base::SecretBytes>> {
    const Attributes attributes(service_name, account);
    auto items = MORVA_TRY(find(service, attributes, true, cancellable_));
    // After a store there is one; items put there by other tools may add more: the newest wins.
    SecretItem* newest = nullptr;
    items.each([&](SecretItem* item) {
      if (!newest || secret_item_get_modified(item) > secret_item_get_modified(newest)) newest = item;
    });
    if (!newest) return std::nullopt;
    const ValuePtr value(secret_item_get_secret(newest));
    if (!value)
      return std::unexpected(secret_error(SECRET_ERROR_PROTOCOL, "the keyring sent no secret for the item"));
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    return base::SecretBytes(std::as_bytes(std::span(bytes, length)));
  });
}

KeyringResult<> SecretServiceKeyring::store(std::string_view service_name, std::string_view account,
                                            std::string_view label, const base::SecretBytes& secret) {
  return call([&](SecretService* service) -> KeyringResult<> {
    const Attributes attributes(service_name, account);
    auto existing = MORVA_TRY(find(service, attributes, false, cancellable_));
    auto collection = MORVA_TRY(default_collection(service, cancellable_, dismissed_));

    // libsecret copies the value into memory of its own that it wipes when freed.
    const ValuePtr value(secret_value_new(secret.empty() ? "" : secret.view().data(),
                                          static_cast<gssize>(secret.size()), "application/octet-stream"));
    const std::string label_text(label);
    ErrorSlot error;
    // Replaces an item of the collection with the same attributes in place; the others are
    // deleted below, once the new secret is safely stored.
    const GObjectPtr<SecretItem> created =
        adopt(secret_item_create_sync(collection.get(), schema(), attributes.get(), label_text.c_str(), value.get(),
                                      SECRET_ITEM_CREATE_REPLACE, cancellable_, error.out()));
    if (!created) return std::unexpected(from_gerror(error));
    return delete_items(existing, created.get(), cancellable_);
  });
}

KeyringResult<> SecretServiceKeyring::remove(std::string_view service_name, std::string_view account) {
  return call([&](SecretService* service) -> KeyringResult<> {
    const Attributes attributes(service_name, account);
    auto items = MORVA_TRY(find(service, attributes, false, cancellable_));
    return delete_items(items, nullptr, cancellable_);
  });
}

}  // namespace morva::linux_desktop
