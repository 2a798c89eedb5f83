/*
 * Runs passkey registrations and assertions against FIDO2 keys through libfido2. On the main
 * thread, perform() makes a shared Ceremony and starts a thread for it, where a Worker opens the
 * devices, settles on one and repeats PIN, touch and key call until it has an Outcome. Prompts and
 * the outcome travel to the main thread as posted tasks; the user's replies come back through the
 * Ceremony, under its mutex and condition variable. A cancel sets a flag and stops the I/O guard,
 * so a waiting worker wakes and winds down by itself. deliver() hands the delegate at most one
 * answer per ceremony, and shutdown() bars further posts before it waits for the threads.
 */
#include "platform/linux/fido2_authenticator.h"

#include <fido.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <variant>
#include <vector>

#include "base/secret_bytes.h"
#include "platform/linux/fido2_webauthn.h"
#include "platform/linux/fido_socket_io.h"

namespace morva::fido2 {

using framework::AuthenticatorFailure;
using framework::AuthenticatorRequest;
using framework::CeremonyKind;
using framework::Credential;
using framework::CredentialProvider;

namespace {

using Outcome = std::variant<Credential, AuthenticatorFailure>;

// How often the system's devices are looked at again while no key is there.
constexpr auto kInsertPoll = std::chrono::milliseconds(300);
// How long a key may go quiet in the middle of a call. A key waiting for a touch sends
// keepalives far more often, so this ends only keys that are gone or broken.
constexpr auto kSilence = std::chrono::seconds(10);
// The device list is allocated, filled and freed with this same count, so a seventeenth device
// would not be listed.
constexpr std::size_t kMaxDevices = 16;

// Puts the one domain on each failure made here, so callers need to tell them apart by code only.
AuthenticatorFailure failure(std::int64_t code, std::string description) {
  return {std::string(kDomain), code, std::move(description)};
}
AuthenticatorFailure cancelled() { return failure(kCancelled, "the passkey request was cancelled"); }
AuthenticatorFailure key_failed(int rc) { return failure(kFailed, std::string("the security key failed: ") + fido_strerr(rc)); }
AuthenticatorFailure no_pin() { return failure(kFailed, "the security key has no PIN; set one to use it here"); }
AuthenticatorFailure pin_blocked() {
  return failure(kFailed, "the security key's PIN is blocked; reset the key to use it again");
}
// Used when the key itself refuses further PINs and again when BlockedKeys remembers that it did,
// so both read the same to the user.
AuthenticatorFailure reinsert() {
  return failure(kFailed, "too many wrong PINs; remove the security key and insert it again");
}
AuthenticatorFailure no_passkey(const std::string& rp_id) {
  return failure(kFailed, "the security key holds no passkey for " + rp_id);
}

// A call's result that ends the ceremony, in words.
AuthenticatorFailure failure_for(int rc, const std::string& rp_id) {
  // Two results share kCancelled: the app's own cancel, which call() turns into KEEPALIVE_CANCEL,
  // and a refusal by the key. An excluded credential has a code of its own; the rest are kFailed
  // and differ only in their text.
  switch (rc) {
    case FIDO_ERR_KEEPALIVE_CANCEL: return cancelled();
    case FIDO_ERR_CREDENTIAL_EXCLUDED:
      return failure(kExcluded, "the security key already holds a credential the page excluded");
    case FIDO_ERR_PIN_BLOCKED: return pin_blocked();
    case FIDO_ERR_PIN_AUTH_BLOCKED: return reinsert();
    case FIDO_ERR_UV_BLOCKED: return failure(kFailed, "the security key's user verification is blocked; use its PIN");
    case FIDO_ERR_NO_CREDENTIALS: return no_passkey(rp_id);
    case FIDO_ERR_OPERATION_DENIED: return failure(kCancelled, "the security key declined the request");
    case FIDO_ERR_UNSUPPORTED_ALGORITHM:
      return failure(kFailed, "the security key supports none of the requested algorithms");
    case FIDO_ERR_TX:
    case FIDO_ERR_RX:
      return failure(kFailed, "the security key stopped answering; remove it and insert it again");
    default: return key_failed(rc);
  }
}

// A PIN held only as long as the ceremony needs it.
struct Pin {
  std::string text;
  ~Pin() { clear(); }
  void clear() {
    // The wipe comes first, while the length still covers the characters: clear() on its own need
    // not overwrite them.
    base::cleanse(text);
    text.clear();
  }
  // libfido2 takes a null PIN as "none given", so an empty text must not reach it as an empty
  // string. The pointer holds only until `text` changes.
  const char* get() const { return text.empty() ? nullptr : text.c_str(); }
};

// libfido2's free functions take the address of the pointer and null it; here that is the
// parameter's own copy, so the unique_ptr is not disturbed.
struct CredRelease {
  void operator()(fido_cred_t* p) const { fido_cred_free(&p); }
};
struct AssertRelease {
  void operator()(fido_assert_t* p) const { fido_assert_free(&p); }
};
struct InfoRelease {
  void operator()(fido_cbor_info_t* p) const { fido_cbor_info_free(&p); }
};
using AssertPtr = std::unique_ptr<fido_assert_t, AssertRelease>;

// What the key said of itself (authenticatorGetInfo).
struct KeyInfo {
  // Matters only when a resident key is preferred; a required one is asked for whatever the key
  // said.
  bool rk = false;
  std::vector<int> algorithms;          // COSE; empty: not told
  std::vector<std::string> transports;  // the system's words: "usb", "nfc", "bluetooth"
  std::size_t max_list = 0;             // credential ids per request; 0: not told
  std::size_t max_id = 0;               // bytes of one credential id; 0: not told
};

// How a request proves the user: nothing extra, a PIN handed to libfido2, or the key's own check
// through the uv option. verification() picks the first value, and ceremony() may still move to
// Pin when the key turns the request down.
enum class Verify { None, Pin, BuiltIn };

// One plugging-in of a key: its node, made again when the key comes back.
struct KeyIdentity {
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
  // The node's status change time. A key plugged in again may get the same path, and even the same
  // inode number; this still tells the two apart.
  std::int64_t changed = 0;  // ns
  bool operator==(const KeyIdentity&) const = default;
};

// Nothing when `path` is no node that stat can read. Such a device still works, but it cannot be
// remembered as blocked.
std::optional<KeyIdentity> identity_of(const char* path) {
  struct stat st {};
  if (::stat(path, &st) != 0) return std::nullopt;
  // Seconds are widened before the multiplication so that the nanoseconds fit: 5 s and 7 ns give
  // 5'000'000'007.
  return KeyIdentity{path, st.st_dev, st.st_ino, std::int64_t(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
}

}  // namespace

// Keys that refused PINs until they are plugged in again: asking them for one is pointless.
struct Fido2Authenticator::BlockedKeys {
  // Workers share this list, and one from an answered ceremony may still be winding down while the
  // next runs, hence the lock.
  std::mutex mu;
  std::vector<KeyIdentity> keys;
  // Compares the whole identity and not just the path, so a key that was plugged in again no
  // longer matches its old entry.
  bool has(const KeyIdentity& key) {
    std::lock_guard lock(mu);
    return std::ranges::find(keys, key) != keys.end();
  }
  void add(const KeyIdentity& key) {
    std::lock_guard lock(mu);
    // An older entry for this path belongs to a plugging-in that is over. Dropping it keeps at
    // most one entry per path.
    std::erase_if(keys, [&](const KeyIdentity& k) { return k.path == key.path; });
    keys.push_back(key);
  }
};

// What the main thread and one worker share. The thread holds a shared_ptr for as long as it runs,
// while prompt callbacks hold weak ones. The constructor's fields are not changed afterwards, so
// the worker reads the request without the lock.
struct Fido2Authenticator::Ceremony {
  Ceremony(AuthenticatorRequest r, framework::Window a, std::weak_ptr<framework::AuthenticatorDelegate> d,
           std::optional<std::filesystem::path> device, std::chrono::milliseconds silence)
      : request(std::move(r)),
        anchor(std::move(a)),
        delegate(std::move(d)),
        test_device(std::move(device)),
        guard(std::make_shared<fido_socket_io::Guard>(silence)) {}

  AuthenticatorRequest request;
  framework::Window anchor;
  std::weak_ptr<framework::AuthenticatorDelegate> delegate;
  std::optional<std::filesystem::path> test_device;
  std::shared_ptr<fido_socket_io::Guard> guard;  // stopped by Cancel and at quit

  // Guards `cancelled`, `ended`, `worker_done` and `reply`. One condition variable serves them
  // all, so each wait needs a predicate that names what it waits for.
  std::mutex mu;
  std::condition_variable cv;
  // Goes from false to true once and is not reset; a new request gets a new Ceremony.
  bool cancelled = false;
  bool ended = false;  // the program is ending: nothing more goes to the main thread
  bool worker_done = false;
  std::optional<PromptReply> reply;  // the user's answer, until the worker takes it

  bool answered = false;  // main thread: the delegate has had its answer (or never will)
};

namespace {

using Ceremony = Fido2Authenticator::Ceremony;

// An open device of the ceremony, on its worker.
class Device {
 public:
  // Takes over `dev`, which must already be open: the destructor closes and frees it. The ceremony
  // must outlive the device, since the destructor reads its flag.
  Device(Ceremony& c, fido_dev_t* dev, std::optional<KeyIdentity> identity)
      : c_(c), dev_(dev), identity_(std::move(identity)) {}
  ~Device() {
    bool cancelled;
    {
      // The flag is copied and the lock let go before the key is written to. stop() takes the same
      // mutex on the main thread and would otherwise wait out a slow write.
      std::lock_guard lock(c_.mu);
      cancelled = c_.cancelled;
    }
    // A key still waiting for a touch stops waiting. Sent here, on the worker, and not by
    // Cancel on the main loop: a wedged key's write can block until the kernel gives up.
    if (cancelled) fido_socket_io::cancel(dev_);
    fido_dev_close(dev_);
    fido_dev_free(&dev_);
  }
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;
  fido_dev_t* get() const { return dev_; }
  const std::optional<KeyIdentity>& identity() const { return identity_; }

 private:
  Ceremony& c_;
  fido_dev_t* dev_;
  std::optional<KeyIdentity> identity_;
};

// Opens `path` (a hidraw node, the test socket, or a reader libfido2 reaches itself) with the
// I/O that the ceremony's guard stops or bounds; nothing when it cannot be opened now.
std::unique_ptr<Device> open_path(Ceremony& c, const char* path, fido_socket_io::Transport transport) {
  fido_dev_t* dev = fido_dev_new();
  if (!dev) return nullptr;
  // The I/O functions have to be in place before the open, which already talks to the key through
  // them. A device that failed to open is only freed, not closed.
  if (fido_socket_io::install(dev, transport) != FIDO_OK || fido_dev_open(dev, path) != FIDO_OK) {
    fido_dev_free(&dev);
    return nullptr;
  }
  return std::make_unique<Device>(c, dev, identity_of(path));
}

// Opens whatever can be opened now and passes over the rest; an empty result means "look again
// later" to wait_for_devices(). A configured test device replaces the system's list altogether,
// even when it cannot be opened.
std::vector<std::unique_ptr<Device>> open_devices(Ceremony& c) {
  std::vector<std::unique_ptr<Device>> out;
  if (c.test_device) {
    if (auto device = open_path(c, c.test_device->c_str(), fido_socket_io::Transport::Socket))
      out.push_back(std::move(device));
    return out;
  }
  fido_dev_info_t* list = fido_dev_info_new(kMaxDevices);
  if (!list) return out;
  std::size_t found = 0;
  if (fido_dev_info_manifest(list, kMaxDevices, &found) == FIDO_OK) {
    for (std::size_t i = 0; i < found; ++i) {
      const char* path = fido_dev_info_path(fido_dev_info_ptr(list, i));
      if (!path) continue;
      if (auto device = open_path(c, path, fido_socket_io::listed_transport(path))) out.push_back(std::move(device));
    }
  }
  // The paths point into the list, so it is freed only after the loop is done with them.
  fido_dev_info_free(&list, kMaxDevices);
  return out;
}

// A key that gives no info keeps the defaults, which later steps read as "not told":
// algorithms_for() filters nothing on the key's account, and fit_list() sends the ids as they are.
KeyInfo key_info(fido_dev_t* dev) {
  KeyInfo info;
  std::unique_ptr<fido_cbor_info_t, InfoRelease> ci(fido_cbor_info_new());
  if (!ci || fido_dev_get_cbor_info(dev, ci.get()) != FIDO_OK) {
    info.transports = {"usb"};
    return info;
  }
  // Names and values are parallel arrays: values[i] belongs to names[i]. A key that does not list
  // "rk" leaves it false.
  char** names = fido_cbor_info_options_name_ptr(ci.get());
  const bool* values = fido_cbor_info_options_value_ptr(ci.get());
  for (std::size_t i = 0; i < fido_cbor_info_options_len(ci.get()); ++i)
    if (std::string_view(names[i]) == "rk") info.rk = values[i];
  for (std::size_t i = 0; i < fido_cbor_info_algorithm_count(ci.get()); ++i)
    info.algorithms.push_back(fido_cbor_info_algorithm_cose(ci.get(), i));
  char** transports = fido_cbor_info_transports_ptr(ci.get());
  // Words other than these three are dropped: "nfc", "internal", "ble" becomes "nfc", "bluetooth".
  for (std::size_t i = 0; i < fido_cbor_info_transports_len(ci.get()); ++i) {
    std::string_view t(transports[i]);
    if (t == "usb" || t == "nfc") info.transports.emplace_back(t);
    else if (t == "ble") info.transports.emplace_back("bluetooth");
  }
  if (info.transports.empty()) info.transports = {"usb"};  // what libfido2 reaches without telling
  info.max_list = static_cast<std::size_t>(fido_cbor_info_maxcredcntlst(ci.get()));
  info.max_id = static_cast<std::size_t>(fido_cbor_info_maxcredidlen(ci.get()));
  return info;
}

// The page's algorithms that both libfido2 and the key can do, in the page's order. A key
// that lists none (CTAP 2.0) is offered each in turn.
std::vector<int> algorithms_for(const AuthenticatorRequest& r, const KeyInfo& info) {
  static constexpr int kLibrary[] = {COSE_ES256, COSE_EDDSA, COSE_ES384, COSE_RS256};
  // A platform request carries no choice of algorithm here: ES256 is offered whatever the request
  // or the key lists, and a key without it says so when asked.
  if (r.provider == CredentialProvider::Platform) return {COSE_ES256};
  std::vector<int> out;
  for (std::int64_t alg : r.algorithms) {
    // Besides dropping what libfido2 lacks, this makes the narrowing to int below exact, as only
    // values equal to one of the four get through. For a page list of ES384, ES256, ES256 and a
    // key that lists only ES256, the result is a single ES256.
    if (std::ranges::find(kLibrary, alg) == std::end(kLibrary)) continue;
    if (std::ranges::find(out, alg) != out.end()) continue;
    if (info.algorithms.empty() || std::ranges::find(info.algorithms, alg) != info.algorithms.end())
      out.push_back(static_cast<int>(alg));
  }
  return out;
}

// The credential ids the page listed: those allowed for an assertion, excluded for a
// registration.
std::vector<framework::CredentialId> listed_ids(const AuthenticatorRequest& r) {
  std::vector<framework::CredentialId> out;
  // Platform assertions carry plain ids, while security key requests carry descriptors from which
  // the ids are taken. Registrations use the excluded descriptors for both providers.
  if (r.kind == CeremonyKind::Assertion && r.provider == CredentialProvider::Platform) return r.allowed;
  for (const auto& d : r.kind == CeremonyKind::Assertion ? r.allowed_keys : r.excluded) out.push_back(d.id);
  return out;
}

// How the user is verified: the key's own sensor first, else its PIN. A request that needs
// verification from a key that can do neither fails.
std::expected<Verify, AuthenticatorFailure> verification(fido_dev_t* dev,
                                                         std::optional<framework::UserVerification> uv) {
  // No value means the request wants no verification at all. With a value other than Required, a
  // key that has neither sensor nor PIN goes on unverified.
  if (!uv) return Verify::None;
  if (fido_dev_has_uv(dev)) return Verify::BuiltIn;
  if (fido_dev_has_pin(dev)) return Verify::Pin;
  if (*uv == framework::UserVerification::Required) return std::unexpected(no_pin());
  return Verify::None;
}

std::vector<std::uint8_t> bytes(const unsigned char* p, std::size_t n) {
  // Null gives an empty vector whatever `n` says, which lets callers pass libfido2's pointers on
  // without a test of their own.
  return p ? std::vector<std::uint8_t>(p, p + n) : std::vector<std::uint8_t>();
}

// Keeps a name the key did not give (null) apart from one that is empty.
std::optional<std::string> text_of(const char* p) { return p ? std::optional<std::string>(p) : std::nullopt; }

}  // namespace

// --- the worker's side ----------------------------------------------------------------------

namespace {

using CancelFn = std::function<void(const std::shared_ptr<Ceremony>&)>;

// Lives on the ceremony's thread and goes once through run(): wait for devices, choose one, do the
// ceremony. It may hold plain references because work() keeps the Ceremony alive around it; tasks
// it posts can run later than that and go through `self_` instead.
class Worker {
 public:
  Worker(Ceremony& c, framework::Platform& platform, Prompt& prompt, std::weak_ptr<Ceremony> self,
         std::shared_ptr<Fido2Authenticator::BlockedKeys> blocked, CancelFn on_cancel)
      : c_(c),
        platform_(platform),
        prompt_(prompt),
        self_(std::move(self)),
        blocked_(std::move(blocked)),
        on_cancel_(std::move(on_cancel)) {}

  Outcome run();

 private:
  bool is_cancelled() {
    std::lock_guard lock(c_.mu);
    return c_.cancelled;
  }
  void show(PromptState state);
  void show(PromptStep step) { show(PromptState{c_.request.rp_id, step, std::nullopt, false, {}}); }
  // Shows `state` and waits for the user's answer; nothing once cancelled.
  std::optional<PromptReply> ask(const PromptState& state);
  std::optional<std::string> ask_pin(std::optional<int> retries, bool wrong);
  std::optional<std::size_t> ask_account(std::vector<Account> accounts);
  std::expected<std::vector<std::unique_ptr<Device>>, AuthenticatorFailure> wait_for_devices();
  std::expected<std::unique_ptr<Device>, AuthenticatorFailure> choose(std::vector<std::unique_ptr<Device>> devices);
  // Runs a blocking libfido2 call that a cancel ends.
  template <class F>
  int call(F&& fn);
  std::expected<std::vector<framework::CredentialId>, int> fit_list(fido_dev_t* dev, const KeyInfo& info,
                                                                    std::vector<framework::CredentialId> ids,
                                                                    const sha256::Digest& hash);
  Outcome ceremony(const Device& device);
  int make_credential(fido_dev_t* dev, const KeyInfo& info, int alg, Verify how, const Pin& pin,
                      const sha256::Digest& hash, const std::vector<framework::CredentialId>& excluded,
                      std::unique_ptr<fido_cred_t, CredRelease>& out);
  int get_assertion(fido_dev_t* dev, Verify how, const Pin& pin, const sha256::Digest& hash,
                    const std::vector<framework::CredentialId>& allowed, AssertPtr& out);
  Outcome registration(fido_cred_t* cred, const KeyInfo& info, std::string client_data);
  Outcome assertion(fido_assert_t* assertion, std::size_t at, const std::vector<framework::CredentialId>& allowed,
                    std::string client_data);

  Ceremony& c_;
  framework::Platform& platform_;
  Prompt& prompt_;
  // Weak, so that a callback the prompt still holds does not keep an old ceremony and its request
  // alive.
  std::weak_ptr<Ceremony> self_;
  std::shared_ptr<Fido2Authenticator::BlockedKeys> blocked_;
  CancelFn on_cancel_;
  // The last step posted, read and written on the worker only.
  std::optional<PromptStep> shown_;
};

void Worker::show(PromptState state) {
  // Insert and touch once each; a PIN or a choice is asked anew each time.
  if (shown_ == state.step && (state.step == PromptStep::Insert || state.step == PromptStep::Touch)) return;
  // Recorded for each step, so a touch prompt returns after something else was shown: Touch,
  // Touch, Pin, Touch posts three prompts, the second Touch being skipped.
  shown_ = state.step;
  // Held across the post. shutdown() sets `ended` under the same lock, so a task is either posted
  // before that or not at all.
  std::lock_guard lock(c_.mu);
  if (c_.ended) return;
  platform_.post_main([weak = self_, &prompt = prompt_, state = std::move(state), on_cancel = on_cancel_] {
    auto c = weak.lock();
    // The main loop may get here after the ceremony was cancelled. A prompt shown now would stay
    // up, since deliver() has already closed it.
    if (!c || c->answered) return;
    prompt.show(c->anchor, state, [weak, on_cancel](PromptReply reply) {
      auto c = weak.lock();
      if (!c) return;
      // A cancel is not stored as a reply: it goes through cancel(), which answers the delegate
      // and wakes ask() by the flag. It must come before the lock below, because stop() takes the
      // same mutex.
      if (std::holds_alternative<Cancel>(reply)) return on_cancel(c);
      std::lock_guard lock(c->mu);
      c->reply = std::move(reply);
      c->cv.notify_all();
    });
  });
}

std::optional<PromptReply> Worker::ask(const PromptState& state) {
  {
    // A reply left from an earlier prompt, such as a second click, must not count as the answer to
    // this one.
    std::lock_guard lock(c_.mu);
    c_.reply.reset();
  }
  show(state);
  std::unique_lock lock(c_.mu);
  c_.cv.wait(lock, [&] { return c_.cancelled || c_.reply; });
  // Cancel wins even when a reply has also arrived.
  if (c_.cancelled) return std::nullopt;
  return std::exchange(c_.reply, std::nullopt);
}

// Asks until it gets a PIN that is not empty; nothing means the ceremony was cancelled. The caller
// owns the returned copy and has to wipe it.
std::optional<std::string> Worker::ask_pin(std::optional<int> retries, bool wrong) {
  for (;;) {
    auto reply = ask(PromptState{c_.request.rp_id, PromptStep::Pin, retries, wrong, {}});
    if (!reply) return std::nullopt;
    // An empty entry is no PIN at all: the key would take it for none and refuse.
    if (auto* pin = std::get_if<std::string>(&*reply); pin && !pin->empty()) {
      std::string out = *pin;  // copied, then wiped: a moved short string keeps its bytes in place
      base::cleanse(*pin);
      return out;
    }
  }
}

// The index comes from the prompt and is checked before it is used: with three accounts 0 to 2 are
// taken, and 3 or a reply of another kind makes it ask again.
std::optional<std::size_t> Worker::ask_account(std::vector<Account> accounts) {
  const std::size_t count = accounts.size();
  for (;;) {
    auto reply = ask(PromptState{c_.request.rp_id, PromptStep::Choose, std::nullopt, false, accounts});
    if (!reply) return std::nullopt;
    if (auto* at = std::get_if<std::size_t>(&*reply); at && *at < count) return *at;
  }
}

std::expected<std::vector<std::unique_ptr<Device>>, AuthenticatorFailure> Worker::wait_for_devices() {
  for (;;) {
    if (is_cancelled()) return std::unexpected(cancelled());
    // Devices are opened afresh on each look, so a key that was listed before it could be opened
    // is picked up by a later one.
    auto devices = open_devices(c_);
    if (!devices.empty()) return devices;
    show(PromptStep::Insert);
    // Waiting on the condition variable and not sleeping lets a cancel end the pause at once.
    std::unique_lock lock(c_.mu);
    c_.cv.wait_for(lock, kInsertPoll, [&] { return c_.cancelled; });
  }
}

// Several keys: the first one touched is used, the others are let go.
std::expected<std::unique_ptr<Device>, AuthenticatorFailure> Worker::choose(
    std::vector<std::unique_ptr<Device>> devices) {
  // A lone key needs no choosing; its one touch is left for the request itself.
  if (devices.size() == 1) return std::move(devices.front());
  show(PromptStep::Touch);
  // A key that cannot begin waiting for a touch is dropped here. If that leaves none, the loop is
  // skipped and the failure at the end is returned.
  std::erase_if(devices, [](const auto& d) { return fido_dev_get_touch_begin(d->get()) != FIDO_OK; });
  while (!devices.empty()) {
    if (is_cancelled()) return std::unexpected(cancelled());
    for (auto it = devices.begin(); it != devices.end();) {
      int touched = 0;
      // Each key is polled for up to 100 ms in turn, so with three keys a round takes up to about
      // 300 ms, and a cancel is noticed between rounds.
      if (fido_dev_get_touch_status((*it)->get(), &touched, 100) != FIDO_OK) {
        it = devices.erase(it);
        continue;
      }
      if (touched) {
        auto chosen = std::move(*it);
        // The slot is now a null pointer and has to go before the loop below, which dereferences
        // each device that remains.
        devices.erase(it);
        for (const auto& other : devices) fido_dev_cancel(other->get());
        return chosen;
      }
      ++it;
    }
  }
  return std::unexpected(failure(kFailed, "the security keys stopped answering"));
}

// Checks for a cancel on both sides of the call. The first check keeps a new request from
// starting; the second replaces whatever error the stopped I/O gave, which would otherwise read as
// a broken key. A success that a cancel overtook is dropped as well.
template <class F>
int Worker::call(F&& fn) {
  if (is_cancelled()) return FIDO_ERR_KEEPALIVE_CANCEL;
  const int rc = fn();
  return is_cancelled() ? FIDO_ERR_KEEPALIVE_CANCEL : rc;
}

Outcome Worker::run() {
  // Declared first and so destroyed last: the guard still applies when the devices' destructors
  // cancel and close them.
  fido_socket_io::GuardScope scope(c_.guard);
  auto devices = wait_for_devices();
  if (!devices) return devices.error();
  auto device = choose(std::move(*devices));
  if (!device) return device.error();
  return ceremony(**device);
}

// A key takes so many ids of so many bytes per request. A longer list is tried part by part
// without the user's touch; the part that holds a match gives the one id sent for real. An
// empty answer: the key holds none of them.
std::expected<std::vector<framework::CredentialId>, int> Worker::fit_list(fido_dev_t* dev, const KeyInfo& info,
                                                                          std::vector<framework::CredentialId> ids,
                                                                          const sha256::Digest& hash) {
  // An id longer than the key accepts cannot be sent to it, and leaving it in would spoil the
  // request for the others.
  if (info.max_id) std::erase_if(ids, [&](const auto& id) { return id.size() > info.max_id; });
  if (info.max_list == 0 || ids.size() <= info.max_list) return ids;
  // With 20 ids and a limit of 8, the parts start at 0, 8 and 16 and hold 8, 8 and 4 ids; the
  // min() keeps the last one inside the list.
  for (std::size_t at = 0; at < ids.size(); at += info.max_list) {
    const std::span part(ids.begin() + at, std::min(info.max_list, ids.size() - at));
    AssertPtr a(fido_assert_new());
    // From here the first error sticks and the remaining steps are skipped, so one test after the
    // call covers them all.
    int rc = a ? FIDO_OK : FIDO_ERR_INTERNAL;
    if (rc == FIDO_OK) rc = fido_assert_set_clientdata_hash(a.get(), hash.data(), hash.size());
    if (rc == FIDO_OK) rc = fido_assert_set_rp(a.get(), c_.request.rp_id.c_str());
    for (const auto& id : part)
      if (rc == FIDO_OK) rc = fido_assert_allow_cred(a.get(), id.data(), id.size());
    if (rc == FIDO_OK) rc = fido_assert_set_up(a.get(), FIDO_OPT_FALSE);
    // No PIN goes along: this runs before the user is asked for one. The assertion itself is
    // thrown away and only the matching id is kept.
    if (rc == FIDO_OK) rc = call([&] { return fido_dev_get_assert(dev, a.get(), nullptr); });
    // No match in this part only; a later part may still hold one.
    if (rc == FIDO_ERR_NO_CREDENTIALS) continue;
    if (rc != FIDO_OK) return std::unexpected(rc);
    auto found = bytes(fido_assert_id_ptr(a.get(), 0), fido_assert_id_len(a.get(), 0));
    // A key that leaves the id out is sent the part: it fits.
    if (found.empty()) return std::vector<framework::CredentialId>(part.begin(), part.end());
    return std::vector<framework::CredentialId>{std::move(found)};
  }
  // For a registration this means there is nothing to exclude on this key; for an assertion
  // ceremony() ends with no_passkey().
  return std::vector<framework::CredentialId>{};
}

// Builds a new credential object for each attempt, so nothing of a failed try carries over to the
// next. The setters only fill that object, and the key is first spoken to in the last line. `out`
// owns the object and is set even when the call fails.
int Worker::make_credential(fido_dev_t* dev, const KeyInfo& info, int alg, Verify how, const Pin& pin,
                            const sha256::Digest& hash, const std::vector<framework::CredentialId>& excluded,
                            std::unique_ptr<fido_cred_t, CredRelease>& out) {
  const AuthenticatorRequest& r = c_.request;
  const bool platform = r.provider == CredentialProvider::Platform;
  out.reset(fido_cred_new());
  fido_cred_t* cred = out.get();
  if (!cred) return FIDO_ERR_INTERNAL;
  // Omitting the option leaves it to the key's default. A preferred resident key on a key without
  // "rk" therefore goes on without one, where asking for TRUE could be refused.
  fido_opt_t rk = FIDO_OPT_OMIT;
  if (platform || r.resident_key == framework::ResidentKey::Required ||
      (r.resident_key == framework::ResidentKey::Preferred && info.rk))
    rk = FIDO_OPT_TRUE;
  int rc = fido_cred_set_type(cred, alg);
  if (rc == FIDO_OK) rc = fido_cred_set_clientdata_hash(cred, hash.data(), hash.size());
  if (rc == FIDO_OK) rc = fido_cred_set_rp(cred, r.rp_id.c_str(), nullptr);
  if (rc == FIDO_OK)
    rc = fido_cred_set_user(cred, r.user_id.data(), r.user_id.size(), r.user_name.c_str(),
                            r.display_name ? r.display_name->c_str() : nullptr, nullptr);
  if (rc == FIDO_OK) rc = fido_cred_set_rk(cred, rk);
  // With Verify::Pin the option is left out, because the PIN passed to libfido2 below is the
  // verification.
  if (rc == FIDO_OK) rc = fido_cred_set_uv(cred, how == Verify::BuiltIn ? FIDO_OPT_TRUE : FIDO_OPT_OMIT);
  // Every platform credential can give a PRF later, as the system's passkeys can.
  if (rc == FIDO_OK && platform) rc = fido_cred_set_extensions(cred, FIDO_EXT_HMAC_SECRET);
  for (const auto& id : excluded)
    if (rc == FIDO_OK) rc = fido_cred_exclude(cred, id.data(), id.size());
  if (rc != FIDO_OK) return rc;
  return call([&] { return fido_dev_make_cred(dev, cred, pin.get()); });
}

// The counterpart of make_credential(): a new object per attempt, filled first and sent in the
// last line. An empty `allowed` names no credential, so the key looks for passkeys of its own for
// the relying party.
int Worker::get_assertion(fido_dev_t* dev, Verify how, const Pin& pin, const sha256::Digest& hash,
                          const std::vector<framework::CredentialId>& allowed, AssertPtr& out) {
  const AuthenticatorRequest& r = c_.request;
  const bool platform = r.provider == CredentialProvider::Platform;
  out.reset(fido_assert_new());
  fido_assert_t* a = out.get();
  if (!a) return FIDO_ERR_INTERNAL;
  int rc = fido_assert_set_clientdata_hash(a, hash.data(), hash.size());
  if (rc == FIDO_OK) rc = fido_assert_set_rp(a, r.rp_id.c_str());
  for (const auto& id : allowed)
    if (rc == FIDO_OK) rc = fido_assert_allow_cred(a, id.data(), id.size());
  if (rc == FIDO_OK) rc = fido_assert_set_uv(a, how == Verify::BuiltIn ? FIDO_OPT_TRUE : FIDO_OPT_OMIT);
  if (rc == FIDO_OK && platform && r.prf && r.prf->salts) {
    // Both salts go into one buffer, the first and then the second if there is one. assertion()
    // splits the secrets that come back in the same order.
    std::vector<std::uint8_t> salt;
    auto first = prf_salt(r.prf->salts->first);
    salt.assign(first.begin(), first.end());
    if (r.prf->salts->second) {
      auto second = prf_salt(*r.prf->salts->second);
      salt.insert(salt.end(), second.begin(), second.end());
    }
    rc = fido_assert_set_extensions(a, FIDO_EXT_HMAC_SECRET);
    if (rc == FIDO_OK) rc = fido_assert_set_hmac_salt(a, salt.data(), salt.size());
  }
  if (rc != FIDO_OK) return rc;
  return call([&] { return fido_dev_get_assert(dev, a, pin.get()); });
}

// Turns the key's answer into the Credential the delegate gets. libfido2's pointers belong to
// `cred`, so everything is copied out before the caller frees it.
Outcome Worker::registration(fido_cred_t* cred, const KeyInfo& info, std::string client_data) {
  const bool platform = c_.request.provider == CredentialProvider::Platform;
  Credential out;
  out.kind = platform ? Credential::Kind::PlatformRegistration : Credential::Kind::SecurityKeyRegistration;
  out.id = bytes(fido_cred_id_ptr(cred), fido_cred_id_len(cred));
  out.client_data_json.assign(client_data.begin(), client_data.end());
  auto auth_data = bytes(fido_cred_authdata_raw_ptr(cred), fido_cred_authdata_raw_len(cred));
  const char* fmt = fido_cred_fmt(cred);
  auto object = attestation_object(fmt ? fmt : "none",
                                   std::span(fido_cred_attstmt_ptr(cred), fido_cred_attstmt_len(cred)), auth_data);
  if (!object) return failure(kFailed, "the security key's answer cannot be read: " + object.error().text);
  out.attestation_object = std::move(*object);
  // Only security key registrations report transports; for a platform credential they stay empty.
  if (!platform) out.transports = info.transports;
  // No secrets exist at registration, so both outputs are empty and only the flag counts.
  // Authenticator data that does not tell is taken as "not supported".
  if (platform && c_.request.prf) out.prf = framework::PrfOutput{{}, {}, hmac_secret_of(auth_data).value_or(false)};
  return out;
}

// `at` must be below the assertion count; ceremony() sees to that with its test for zero and the
// range check in ask_account().
Outcome Worker::assertion(fido_assert_t* a, std::size_t at, const std::vector<framework::CredentialId>& allowed,
                          std::string client_data) {
  const bool platform = c_.request.provider == CredentialProvider::Platform;
  Credential out;
  out.kind = platform ? Credential::Kind::PlatformAssertion : Credential::Kind::SecurityKeyAssertion;
  out.id = bytes(fido_assert_id_ptr(a, at), fido_assert_id_len(a, at));
  // `allowed` is the list as sent, so a long one that fit_list() cut down to a single id counts
  // here too. With two or more ids it stays open which one answered, and the id is left empty.
  if (out.id.empty() && allowed.size() == 1) out.id = allowed.front();  // a key may leave out the one allowed id
  out.client_data_json.assign(client_data.begin(), client_data.end());
  // libfido2 gives an assertion's authenticator data wrapped in a CBOR byte string, unlike the raw
  // form that registration() reads, so the wrapping comes off first.
  auto auth_data = unwrap_byte_string(std::span(fido_assert_authdata_ptr(a, at), fido_assert_authdata_len(a, at)));
  if (!auth_data) return failure(kFailed, "the security key's answer cannot be read: " + auth_data.error().text);
  out.authenticator_data = std::move(*auth_data);
  out.signature = bytes(fido_assert_sig_ptr(a, at), fido_assert_sig_len(a, at));
  out.user_id = bytes(fido_assert_user_id_ptr(a, at), fido_assert_user_id_len(a, at));
  const unsigned char* secret = fido_assert_hmac_secret_ptr(a, at);
  const std::size_t secret_len = fido_assert_hmac_secret_len(a, at);
  // One salt gives 32 bytes and two give 64, with the second secret in bytes 32 to 63. At any
  // other length the PRF output is left out and the assertion still succeeds.
  if (platform && secret && (secret_len == 32 || secret_len == 64)) {
    auto part = [&](std::size_t from) { return base::SecretBytes(std::as_bytes(std::span(secret + from, 32))); };
    framework::PrfOutput prf;
    prf.first = part(0);
    if (secret_len == 64) prf.second = part(32);
    out.prf = std::move(prf);
  }
  return out;
}

Outcome Worker::ceremony(const Device& device) {
  fido_dev_t* dev = device.get();
  const AuthenticatorRequest& r = c_.request;
  // Tested before anything is asked of the key or the user, as a PIN typed now would be refused
  // anyway.
  if (device.identity() && blocked_->has(*device.identity())) return reinsert();
  const bool create = r.kind == CeremonyKind::Registration;
  // Built once for the whole ceremony. The key signs over the hash of exactly this text, so the
  // same string has to be returned with the credential, however many attempts it takes.
  std::string client_data = client_data_json(create, r.challenge, r.rp_id);
  const auto hash = sha256::digest(client_data);
  const KeyInfo info = key_info(dev);
  auto how = verification(dev, r.user_verification);
  if (!how) return how.error();
  const std::vector<int> algorithms = create ? algorithms_for(r, info) : std::vector<int>{};
  if (create && algorithms.empty()) return failure_for(FIDO_ERR_UNSUPPORTED_ALGORITHM, r.rp_id);
  // The allowed or excluded ids, within what the key takes.
  const auto listed = listed_ids(r);
  const auto sent = fit_list(dev, info, listed, hash);
  if (!sent) return failure_for(sent.error(), r.rp_id);
  // An empty list means "any passkey" to the key. Without this test, a page list that matched
  // nothing would turn into just that request.
  if (!create && !listed.empty() && sent->empty()) return no_passkey(r.rp_id);
  // These four outlive an attempt and steer the next one; the credential and assertion objects are
  // made anew each round.
  std::size_t alg_at = 0;
  bool wrong_pin = false;
  Pin pin;
  for (;;) {
    // Asked only when no PIN is held: a retry after a timeout or for another algorithm uses the
    // one already typed.
    if (*how == Verify::Pin && pin.text.empty()) {
      int left = 0;
      std::optional<int> retries;
      if (fido_dev_get_retry_count(dev, &left) == FIDO_OK) retries = left;
      // Only a count that was read as zero stops here. When the key does not tell its count,
      // `retries` is empty, which does not equal 0, and the prompt simply shows no number.
      if (retries == 0) return pin_blocked();
      auto answer = ask_pin(retries, wrong_pin);
      if (!answer) return cancelled();
      pin.text = *answer;
      base::cleanse(*answer);
    }
    show(PromptStep::Touch);
    std::unique_ptr<fido_cred_t, CredRelease> cred;
    AssertPtr assertion_out;
    const int rc = create ? make_credential(dev, info, algorithms[alg_at], *how, pin, hash, *sent, cred)
                          : get_assertion(dev, *how, pin, hash, *sent, assertion_out);
    switch (rc) {
      case FIDO_OK:
        if (create) return registration(cred.get(), info, std::move(client_data));
        return [&]() -> Outcome {
          fido_assert_t* a = assertion_out.get();
          const std::size_t count = fido_assert_count(a);
          if (count == 0) return failure(kFailed, "the security key gave no passkey");
          std::size_t at = 0;
          if (count > 1) {  // several passkeys for the relying party: the user picks one
            std::vector<Account> accounts;
            for (std::size_t i = 0; i < count; ++i)
              accounts.push_back({text_of(fido_assert_user_name(a, i)), text_of(fido_assert_user_display_name(a, i))});
            // The key has already signed for each account, so the choice only selects an index and
            // needs no further touch.
            auto chosen = ask_account(std::move(accounts));
            if (!chosen) return cancelled();
            at = *chosen;
          }
          return assertion(a, at, *sent, std::move(client_data));
        }();
      case FIDO_ERR_PIN_INVALID:
        // An empty PIN is what sends the next round back to the PIN prompt.
        pin.clear();  // asked again, with the tries now left
        wrong_pin = true;
        continue;
      case FIDO_ERR_PIN_REQUIRED:
      case FIDO_ERR_UV_INVALID:
        if (!fido_dev_has_pin(dev)) return no_pin();
        if (*how == Verify::Pin) return key_failed(rc);  // a PIN was sent: this is not a key without one
        // Reached from BuiltIn or None when the key insists on more. It happens once at most,
        // since the test above ends the ceremony when Pin was already in use.
        how = Verify::Pin;
        continue;
      case FIDO_ERR_ACTION_TIMEOUT:
      case FIDO_ERR_USER_ACTION_TIMEOUT:
        continue;  // the key gave up waiting; the user has not, so it is asked again
      case FIDO_ERR_UNSUPPORTED_ALGORITHM:
        // With two algorithms the first refusal moves from 0 to 1, and the second finds 1 + 1 not
        // below 2 and gives up. An assertion has an empty list and fails at once.
        if (alg_at + 1 < algorithms.size()) {
          ++alg_at;
          continue;
        }
        return failure_for(rc, r.rp_id);
      case FIDO_ERR_PIN_AUTH_BLOCKED:
        // Remembered for later ceremonies, which then stop before asking for a PIN until the key's
        // node is made anew.
        if (device.identity()) blocked_->add(*device.identity());
        return reinsert();
      default:
        return failure_for(rc, r.rp_id);
    }
  }
}

}  // namespace

// --- the main thread's side -----------------------------------------------------------------

Fido2Authenticator::Fido2Authenticator(framework::Platform& platform, Prompt& prompt)
    : platform_(platform), prompt_(prompt), blocked_(std::make_shared<BlockedKeys>()) {
  // Has to come before other libfido2 calls; the workers that make them are started later, by
  // perform().
  fido_init(0);
}

// `platform_` and `prompt_` must outlive this object, as shutdown() still closes the prompt. After
// an explicit shutdown() this one finds no workers left to wait for.
Fido2Authenticator::~Fido2Authenticator() { shutdown(); }

// Takes effect with the next perform(): a running ceremony has its own copy of the test device and
// the silence limit.
void Fido2Authenticator::configure(const framework::AuthenticatorSettings& settings) {
  rp_id_ = settings.relying_party_id;
  test_device_ = settings.test_device;
  silence_ = settings.silence;
}

// An empty id is refused even if the configured one is empty as well.
bool Fido2Authenticator::supported_for(std::string_view rp_id) const { return !rp_id.empty() && rp_id == rp_id_; }

// Flag and guard change under one lock, so a call() whose I/O the guard ends finds `cancelled` set
// when it looks. It does not wait for the worker.
void Fido2Authenticator::stop(Ceremony& c) {
  std::lock_guard lock(c.mu);
  c.cancelled = true;
  c.guard->stop();  // the worker's I/O ends at once, and it tells the keys
  c.cv.notify_all();
}

// The delegate hears of the cancel at once, while the worker may still be winding down. Its own
// outcome arrives later and is dropped by deliver().
void Fido2Authenticator::cancel(const std::shared_ptr<Ceremony>& c) {
  stop(*c);
  deliver(c, [](framework::AuthenticatorDelegate& d) { d.failed(cancelled()); });
}

void Fido2Authenticator::deliver(const std::shared_ptr<Ceremony>& c,
                                 const std::function<void(framework::AuthenticatorDelegate&)>& answer) {
  if (c->answered) return;
  // Set before the delegate is called, so that it can start a new request from inside its answer
  // without perform() calling the key busy.
  c->answered = true;
  // A late ceremony must not close the prompt of the one that followed it.
  if (current_ == c) prompt_.close();
  if (auto delegate = c->delegate.lock()) answer(*delegate);
}

void Fido2Authenticator::perform(AuthenticatorRequest request, const framework::Window& anchor,
                                 std::weak_ptr<framework::AuthenticatorDelegate> delegate) {
  if (current_ && !current_->answered) {
    // Never at once: the caller installs the ceremony after this returns.
    platform_.post_main([delegate = std::move(delegate)] {
      if (auto d = delegate.lock()) d->failed(failure(kFailed, "another passkey request is using the security key"));
    });
    return;
  }
  // Without a wait this joins only workers that have finished. One still winding down after a
  // cancel stays listed and does not hold up the new request.
  reap();
  auto c = std::make_shared<Ceremony>(std::move(request), anchor, std::move(delegate), test_device_,
                                      silence_.value_or(kSilence));
  // Set before the thread starts, so that prompts and outcomes it posts find their ceremony
  // current.
  current_ = c;
  workers_.emplace_back(c, std::thread([this, c] { work(c); }));
}

void Fido2Authenticator::work(const std::shared_ptr<Ceremony>& c) {
  Worker worker(*c, platform_, prompt_, c, blocked_,
                [this](const std::shared_ptr<Ceremony>& ceremony) { cancel(ceremony); });
  // Shared: a posted task is copyable, a credential's secrets are not.
  auto outcome = std::make_shared<Outcome>(worker.run());
  {
    std::lock_guard lock(c->mu);
    if (!c->ended) {
      // Posted under the lock for the same reason as in show(): once shutdown() has set `ended`,
      // no task may follow.
      platform_.post_main([this, c, outcome] {
        deliver(c, [&](framework::AuthenticatorDelegate& d) {
          // The credential is moved out only if deliver() runs this. After a cancel it stays in
          // `outcome` and is destroyed with it.
          if (auto* credential = std::get_if<Credential>(outcome.get())) d.completed(std::move(*credential));
          else d.failed(std::get<AuthenticatorFailure>(*outcome));
        });
      });
    }
    // Set last, after the outcome is posted: reap() takes it to mean that the thread can be joined
    // with next to no wait.
    c->worker_done = true;
  }
  c->cv.notify_all();
}

// Without `wait` this is a quick look that leaves running workers in the list. With it, each
// worker gets up to that long in turn, so three stuck ones at 2 s each take about 6 s, and the
// list ends up empty.
void Fido2Authenticator::reap(std::optional<std::chrono::milliseconds> wait) {
  for (auto it = workers_.begin(); it != workers_.end();) {
    auto& [c, thread] = *it;
    bool done;
    {
      // The lock ends with this block: the erase below may drop the last reference to the
      // ceremony, and its mutex must not be held then.
      std::unique_lock lock(c->mu);
      done = wait ? c->cv.wait_for(lock, *wait, [&] { return c->worker_done; }) : c->worker_done;
    }
    if (done) thread.join();
    else if (wait) thread.detach();  // a key stuck past its guard must not hold the program
    else {
      ++it;
      continue;
    }
    it = workers_.erase(it);
  }
}

void Fido2Authenticator::shutdown() {
  // Marks all workers first, so that none can post to the main thread while the others are being
  // waited for.
  for (auto& [c, thread] : workers_) {
    std::lock_guard lock(c->mu);
    c->ended = true;
  }
  if (auto c = std::exchange(current_, nullptr)) {
    // Set without calling the delegate, which gets no answer at shutdown. Only the current
    // ceremony needs stopping: perform() replaces one only after it was answered, either by a
    // cancel that stopped it or by its own outcome.
    c->answered = true;
    stop(*c);
  }
  reap(std::chrono::seconds(2));
  prompt_.close();
}

}  // namespace morva::fido2
