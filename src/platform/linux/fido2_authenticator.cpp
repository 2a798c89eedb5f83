#include "platform/linux/fido2_authenticator.h"

#include <fido.h>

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
// How often a cancel is sent again while libfido2's call has not returned: one sent just
// before the call wrote its request would be lost.
constexpr auto kCancelRepeat = std::chrono::milliseconds(100);
constexpr std::size_t kMaxDevices = 16;

AuthenticatorFailure failure(std::int64_t code, std::string description) {
  return {std::string(kDomain), code, std::move(description)};
}
AuthenticatorFailure cancelled() { return failure(kCancelled, "the passkey request was cancelled"); }
AuthenticatorFailure key_failed(int rc) { return failure(kFailed, std::string("the security key failed: ") + fido_strerr(rc)); }

// A PIN held only as long as the ceremony needs it.
struct Pin {
  std::string text;
  ~Pin() { clear(); }
  void clear() {
    base::cleanse(text);
    text.clear();
  }
  const char* get() const { return text.empty() ? nullptr : text.c_str(); }
};

struct CredRelease {
  void operator()(fido_cred_t* p) const { fido_cred_free(&p); }
};
struct AssertRelease {
  void operator()(fido_assert_t* p) const { fido_assert_free(&p); }
};
struct InfoRelease {
  void operator()(fido_cbor_info_t* p) const { fido_cbor_info_free(&p); }
};

// What the key said of itself (authenticatorGetInfo).
struct KeyInfo {
  bool rk = false;
  std::vector<int> algorithms;          // COSE; empty: not told
  std::vector<std::string> transports;  // the system's words: "usb", "nfc", "bluetooth"
};

enum class Verify { None, Pin, BuiltIn };

}  // namespace

struct Fido2Authenticator::Ceremony {
  Ceremony(AuthenticatorRequest r, framework::Window a, std::weak_ptr<framework::AuthenticatorDelegate> d,
           std::optional<std::filesystem::path> device)
      : request(std::move(r)), anchor(std::move(a)), delegate(std::move(d)), test_device(std::move(device)) {}

  AuthenticatorRequest request;
  framework::Window anchor;
  std::weak_ptr<framework::AuthenticatorDelegate> delegate;
  std::optional<std::filesystem::path> test_device;

  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;
  bool ended = false;        // the program is ending: nothing more goes to the main thread
  bool in_call = false;      // a libfido2 call that only a cancel can end is running
  bool worker_done = false;
  std::optional<std::string> pin;  // the user's answer, until the worker takes it
  std::vector<fido_dev_t*> open;   // the open devices; a cancel reaches each

  bool answered = false;  // main thread: the delegate has had its answer (or never will)
};

namespace {

using Ceremony = Fido2Authenticator::Ceremony;

// An open device, known to the ceremony for as long as it is open.
class Device {
 public:
  Device(Ceremony& c, fido_dev_t* dev) : c_(c), dev_(dev) {
    std::lock_guard lock(c_.mu);
    c_.open.push_back(dev_);
  }
  ~Device() {
    {
      std::lock_guard lock(c_.mu);
      std::erase(c_.open, dev_);
    }
    fido_dev_close(dev_);
    fido_dev_free(&dev_);
  }
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;
  fido_dev_t* get() const { return dev_; }

 private:
  Ceremony& c_;
  fido_dev_t* dev_;
};

// Opens `path` (a hidraw node, or the test socket); null when it cannot be opened now.
fido_dev_t* open_path(const char* path, bool socket) {
  fido_dev_t* dev = fido_dev_new();
  if (!dev) return nullptr;
  if ((socket && fido_socket_io::install(dev) != FIDO_OK) || fido_dev_open(dev, path) != FIDO_OK) {
    fido_dev_free(&dev);
    return nullptr;
  }
  return dev;
}

std::vector<std::unique_ptr<Device>> open_devices(Ceremony& c) {
  std::vector<std::unique_ptr<Device>> out;
  if (c.test_device) {
    if (fido_dev_t* dev = open_path(c.test_device->c_str(), true)) out.push_back(std::make_unique<Device>(c, dev));
    return out;
  }
  fido_dev_info_t* list = fido_dev_info_new(kMaxDevices);
  if (!list) return out;
  std::size_t found = 0;
  if (fido_dev_info_manifest(list, kMaxDevices, &found) == FIDO_OK) {
    for (std::size_t i = 0; i < found; ++i)
      if (fido_dev_t* dev = open_path(fido_dev_info_path(fido_dev_info_ptr(list, i)), false))
        out.push_back(std::make_unique<Device>(c, dev));
  }
  fido_dev_info_free(&list, kMaxDevices);
  return out;
}

KeyInfo key_info(fido_dev_t* dev) {
  KeyInfo info;
  std::unique_ptr<fido_cbor_info_t, InfoRelease> ci(fido_cbor_info_new());
  if (!ci || fido_dev_get_cbor_info(dev, ci.get()) != FIDO_OK) {
    info.transports = {"usb"};
    return info;
  }
  char** names = fido_cbor_info_options_name_ptr(ci.get());
  const bool* values = fido_cbor_info_options_value_ptr(ci.get());
  for (std::size_t i = 0; i < fido_cbor_info_options_len(ci.get()); ++i)
    if (std::string_view(names[i]) == "rk") info.rk = values[i];
  for (std::size_t i = 0; i < fido_cbor_info_algorithm_count(ci.get()); ++i)
    info.algorithms.push_back(fido_cbor_info_algorithm_cose(ci.get(), i));
  char** transports = fido_cbor_info_transports_ptr(ci.get());
  for (std::size_t i = 0; i < fido_cbor_info_transports_len(ci.get()); ++i) {
    std::string_view t(transports[i]);
    if (t == "usb" || t == "nfc") info.transports.emplace_back(t);
    else if (t == "ble") info.transports.emplace_back("bluetooth");
  }
  if (info.transports.empty()) info.transports = {"usb"};  // what libfido2 reaches without telling
  return info;
}

// The first of the page's algorithms that both libfido2 and the key can do.
std::optional<int> algorithm_for(const AuthenticatorRequest& r, const KeyInfo& info) {
  static constexpr int kLibrary[] = {COSE_ES256, COSE_EDDSA, COSE_ES384, COSE_RS256};
  if (r.provider == CredentialProvider::Platform) return COSE_ES256;
  for (std::int64_t alg : r.algorithms) {
    if (std::ranges::find(kLibrary, alg) == std::end(kLibrary)) continue;
    if (info.algorithms.empty() || std::ranges::find(info.algorithms, alg) != info.algorithms.end())
      return static_cast<int>(alg);
  }
  return std::nullopt;
}

// How the user is verified: the key's own sensor first, else its PIN. A request that needs
// verification from a key that can do neither fails.
std::expected<Verify, AuthenticatorFailure> verification(fido_dev_t* dev,
                                                         std::optional<framework::UserVerification> uv) {
  if (!uv) return Verify::None;
  if (fido_dev_has_uv(dev)) return Verify::BuiltIn;
  if (fido_dev_has_pin(dev)) return Verify::Pin;
  if (*uv == framework::UserVerification::Required)
    return std::unexpected(failure(kFailed, "the security key has no PIN; set one to use it here"));
  return Verify::None;
}

std::vector<std::uint8_t> bytes(const unsigned char* p, std::size_t n) {
  return p ? std::vector<std::uint8_t>(p, p + n) : std::vector<std::uint8_t>();
}

}  // namespace

// --- the worker's side ----------------------------------------------------------------------

namespace {

class Worker {
 public:
  Worker(Ceremony& c, framework::Platform& platform, Prompt& prompt, std::weak_ptr<Ceremony> self,
         std::function<void(Ceremony&)> on_cancel)
      : c_(c), platform_(platform), prompt_(prompt), self_(std::move(self)), on_cancel_(std::move(on_cancel)) {}

  Outcome run();

 private:
  bool is_cancelled() {
    std::lock_guard lock(c_.mu);
    return c_.cancelled;
  }
  void show(PromptStep step, std::optional<int> retries = std::nullopt);
  std::expected<std::vector<std::unique_ptr<Device>>, AuthenticatorFailure> wait_for_devices();
  std::expected<std::unique_ptr<Device>, AuthenticatorFailure> choose(std::vector<std::unique_ptr<Device>> devices);
  std::optional<std::string> ask_pin(std::optional<int> retries);
  // Runs a blocking libfido2 call that a cancel ends.
  template <class F>
  int call(F&& fn);
  Outcome ceremony(fido_dev_t* dev);
  int make_credential(fido_dev_t* dev, const KeyInfo& info, Verify how, const Pin& pin, const sha256::Digest& hash,
                      std::unique_ptr<fido_cred_t, CredRelease>& out);
  int get_assertion(fido_dev_t* dev, Verify how, const Pin& pin, const sha256::Digest& hash,
                    std::unique_ptr<fido_assert_t, AssertRelease>& out);
  Outcome registration(fido_cred_t* cred, const KeyInfo& info, std::string client_data);
  Outcome assertion(fido_assert_t* assertion, std::string client_data);

  Ceremony& c_;
  framework::Platform& platform_;
  Prompt& prompt_;
  std::weak_ptr<Ceremony> self_;
  std::function<void(Ceremony&)> on_cancel_;
  std::optional<PromptStep> shown_;
};

void Worker::show(PromptStep step, std::optional<int> retries) {
  if (shown_ == step && step != PromptStep::Pin) return;
  shown_ = step;
  PromptState state{c_.request.rp_id, step, retries};
  std::lock_guard lock(c_.mu);
  if (c_.ended) return;
  platform_.post_main([weak = self_, &prompt = prompt_, state, on_cancel = on_cancel_] {
    auto c = weak.lock();
    if (!c || c->answered) return;
    prompt.show(c->anchor, state, [weak, on_cancel](std::optional<std::string> pin) {
      auto c = weak.lock();
      if (!c) return;
      if (!pin) return on_cancel(*c);
      std::lock_guard lock(c->mu);
      c->pin = std::move(pin);
      c->cv.notify_all();
    });
  });
}

std::expected<std::vector<std::unique_ptr<Device>>, AuthenticatorFailure> Worker::wait_for_devices() {
  for (;;) {
    if (is_cancelled()) return std::unexpected(cancelled());
    auto devices = open_devices(c_);
    if (!devices.empty()) return devices;
    show(PromptStep::Insert);
    std::unique_lock lock(c_.mu);
    c_.cv.wait_for(lock, kInsertPoll, [&] { return c_.cancelled; });
  }
}

// Several keys: the first one touched is used, the others are let go.
std::expected<std::unique_ptr<Device>, AuthenticatorFailure> Worker::choose(
    std::vector<std::unique_ptr<Device>> devices) {
  if (devices.size() == 1) return std::move(devices.front());
  show(PromptStep::Touch);
  std::erase_if(devices, [](const auto& d) { return fido_dev_get_touch_begin(d->get()) != FIDO_OK; });
  while (!devices.empty()) {
    if (is_cancelled()) return std::unexpected(cancelled());
    for (auto it = devices.begin(); it != devices.end();) {
      int touched = 0;
      if (fido_dev_get_touch_status((*it)->get(), &touched, 100) != FIDO_OK) {
        it = devices.erase(it);
        continue;
      }
      if (touched) {
        auto chosen = std::move(*it);
        devices.erase(it);
        for (const auto& other : devices) fido_dev_cancel(other->get());
        return chosen;
      }
      ++it;
    }
  }
  return std::unexpected(failure(kFailed, "the security keys stopped answering"));
}

std::optional<std::string> Worker::ask_pin(std::optional<int> retries) {
  {
    std::lock_guard lock(c_.mu);
    c_.pin.reset();
  }
  show(PromptStep::Pin, retries);
  std::unique_lock lock(c_.mu);
  c_.cv.wait(lock, [&] { return c_.cancelled || c_.pin; });
  if (c_.cancelled) return std::nullopt;
  auto pin = std::move(c_.pin);
  c_.pin.reset();
  return pin;
}

template <class F>
int Worker::call(F&& fn) {
  {
    std::lock_guard lock(c_.mu);
    if (c_.cancelled) return FIDO_ERR_KEEPALIVE_CANCEL;
    c_.in_call = true;
  }
  c_.cv.notify_all();  // the canceller watches in_call
  const int rc = fn();
  std::lock_guard lock(c_.mu);
  c_.in_call = false;
  return c_.cancelled ? FIDO_ERR_KEEPALIVE_CANCEL : rc;
}

Outcome Worker::run() {
  auto devices = wait_for_devices();
  if (!devices) return devices.error();
  auto device = choose(std::move(*devices));
  if (!device) return device.error();
  return ceremony((*device)->get());
}

int Worker::make_credential(fido_dev_t* dev, const KeyInfo& info, Verify how, const Pin& pin,
                            const sha256::Digest& hash, std::unique_ptr<fido_cred_t, CredRelease>& out) {
  const AuthenticatorRequest& r = c_.request;
  const bool platform = r.provider == CredentialProvider::Platform;
  out.reset(fido_cred_new());
  fido_cred_t* cred = out.get();
  if (!cred) return FIDO_ERR_INTERNAL;
  auto alg = algorithm_for(r, info);
  if (!alg) return FIDO_ERR_UNSUPPORTED_ALGORITHM;
  fido_opt_t rk = FIDO_OPT_OMIT;
  if (platform || r.resident_key == framework::ResidentKey::Required ||
      (r.resident_key == framework::ResidentKey::Preferred && info.rk))
    rk = FIDO_OPT_TRUE;
  int rc = fido_cred_set_type(cred, *alg);
  if (rc == FIDO_OK) rc = fido_cred_set_clientdata_hash(cred, hash.data(), hash.size());
  if (rc == FIDO_OK) rc = fido_cred_set_rp(cred, r.rp_id.c_str(), nullptr);
  if (rc == FIDO_OK)
    rc = fido_cred_set_user(cred, r.user_id.data(), r.user_id.size(), r.user_name.c_str(),
                            r.display_name ? r.display_name->c_str() : nullptr, nullptr);
  if (rc == FIDO_OK) rc = fido_cred_set_rk(cred, rk);
  if (rc == FIDO_OK) rc = fido_cred_set_uv(cred, how == Verify::BuiltIn ? FIDO_OPT_TRUE : FIDO_OPT_OMIT);
  // Every platform credential can give a PRF later, as the system's passkeys can.
  if (rc == FIDO_OK && platform) rc = fido_cred_set_extensions(cred, FIDO_EXT_HMAC_SECRET);
  if (!platform)
    for (const auto& d : r.excluded)
      if (rc == FIDO_OK) rc = fido_cred_exclude(cred, d.id.data(), d.id.size());
  if (rc != FIDO_OK) return rc;
  return call([&] { return fido_dev_make_cred(dev, cred, pin.get()); });
}

int Worker::get_assertion(fido_dev_t* dev, Verify how, const Pin& pin, const sha256::Digest& hash,
                          std::unique_ptr<fido_assert_t, AssertRelease>& out) {
  const AuthenticatorRequest& r = c_.request;
  const bool platform = r.provider == CredentialProvider::Platform;
  out.reset(fido_assert_new());
  fido_assert_t* a = out.get();
  if (!a) return FIDO_ERR_INTERNAL;
  int rc = fido_assert_set_clientdata_hash(a, hash.data(), hash.size());
  if (rc == FIDO_OK) rc = fido_assert_set_rp(a, r.rp_id.c_str());
  if (platform) {
    for (const auto& id : r.allowed)
      if (rc == FIDO_OK) rc = fido_assert_allow_cred(a, id.data(), id.size());
  } else {
    for (const auto& d : r.allowed_keys)
      if (rc == FIDO_OK) rc = fido_assert_allow_cred(a, d.id.data(), d.id.size());
  }
  if (rc == FIDO_OK) rc = fido_assert_set_uv(a, how == Verify::BuiltIn ? FIDO_OPT_TRUE : FIDO_OPT_OMIT);
  if (rc == FIDO_OK && platform && r.prf && r.prf->salts) {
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
  if (!platform) out.transports = info.transports;
  if (platform && c_.request.prf) out.prf = framework::PrfOutput{{}, {}, hmac_secret_of(auth_data).value_or(false)};
  return out;
}

Outcome Worker::assertion(fido_assert_t* a, std::string client_data) {
  const AuthenticatorRequest& r = c_.request;
  const bool platform = r.provider == CredentialProvider::Platform;
  if (fido_assert_count(a) == 0) return failure(kFailed, "the security key gave no passkey");
  // Several discoverable credentials: the key lists the most recent first.
  Credential out;
  out.kind = platform ? Credential::Kind::PlatformAssertion : Credential::Kind::SecurityKeyAssertion;
  out.id = bytes(fido_assert_id_ptr(a, 0), fido_assert_id_len(a, 0));
  if (out.id.empty()) {  // a key may leave out the id when only one was allowed
    if (platform && r.allowed.size() == 1) out.id = r.allowed.front();
    if (!platform && r.allowed_keys.size() == 1) out.id = r.allowed_keys.front().id;
  }
  out.client_data_json.assign(client_data.begin(), client_data.end());
  auto auth_data = unwrap_byte_string(std::span(fido_assert_authdata_ptr(a, 0), fido_assert_authdata_len(a, 0)));
  if (!auth_data) return failure(kFailed, "the security key's answer cannot be read: " + auth_data.error().text);
  out.authenticator_data = std::move(*auth_data);
  out.signature = bytes(fido_assert_sig_ptr(a, 0), fido_assert_sig_len(a, 0));
  out.user_id = bytes(fido_assert_user_id_ptr(a, 0), fido_assert_user_id_len(a, 0));
  const unsigned char* secret = fido_assert_hmac_secret_ptr(a, 0);
  const std::size_t secret_len = fido_assert_hmac_secret_len(a, 0);
  if (platform && secret && (secret_len == 32 || secret_len == 64)) {
    auto part = [&](std::size_t at) { return base::SecretBytes(std::as_bytes(std::span(secret + at, 32))); };
    framework::PrfOutput prf;
    prf.first = part(0);
    if (secret_len == 64) prf.second = part(32);
    out.prf = std::move(prf);
  }
  return out;
}

Outcome Worker::ceremony(fido_dev_t* dev) {
  const AuthenticatorRequest& r = c_.request;
  const bool create = r.kind == CeremonyKind::Registration;
  std::string client_data = client_data_json(create, r.challenge, r.rp_id);
  const auto hash = sha256::digest(client_data);
  const KeyInfo info = create ? key_info(dev) : KeyInfo{};
  auto how = verification(dev, r.user_verification);
  if (!how) return how.error();
  Pin pin;
  for (;;) {
    if (*how == Verify::Pin && pin.text.empty()) {
      int left = 0;
      std::optional<int> retries;
      if (fido_dev_get_retry_count(dev, &left) == FIDO_OK) retries = left;
      if (retries == 0) return failure(kFailed, "the security key's PIN is blocked; reset the key to use it again");
      auto answer = ask_pin(retries);
      if (!answer) return cancelled();
      // Copied, then wiped: a moved short string would keep its bytes in place.
      pin.text = *answer;
      base::cleanse(*answer);
    }
    show(PromptStep::Touch);
    std::unique_ptr<fido_cred_t, CredRelease> cred;
    std::unique_ptr<fido_assert_t, AssertRelease> assertion_out;
    const int rc = create ? make_credential(dev, info, *how, pin, hash, cred)
                          : get_assertion(dev, *how, pin, hash, assertion_out);
    switch (rc) {
      case FIDO_OK:
        return create ? registration(cred.get(), info, std::move(client_data))
                      : assertion(assertion_out.get(), std::move(client_data));
      case FIDO_ERR_KEEPALIVE_CANCEL:
        return cancelled();
      case FIDO_ERR_PIN_INVALID:
        pin.clear();  // asked again, with the tries now left
        continue;
      case FIDO_ERR_PIN_REQUIRED:
      case FIDO_ERR_UV_INVALID:
        if (*how == Verify::Pin || !fido_dev_has_pin(dev))
          return failure(kFailed, "the security key has no PIN; set one to use it here");
        how = Verify::Pin;
        continue;
      case FIDO_ERR_ACTION_TIMEOUT:
      case FIDO_ERR_USER_ACTION_TIMEOUT:
        continue;  // the key gave up waiting; the user has not, so it is asked again
      case FIDO_ERR_CREDENTIAL_EXCLUDED:
        return failure(kExcluded, "the security key already holds a credential the page excluded");
      case FIDO_ERR_PIN_BLOCKED:
        return failure(kFailed, "the security key's PIN is blocked; reset the key to use it again");
      case FIDO_ERR_PIN_AUTH_BLOCKED:
        return failure(kFailed, "too many wrong PINs; remove the security key and insert it again");
      case FIDO_ERR_UV_BLOCKED:
        return failure(kFailed, "the security key's user verification is blocked; use its PIN");
      case FIDO_ERR_NO_CREDENTIALS:
        return failure(kFailed, "the security key holds no passkey for " + r.rp_id);
      case FIDO_ERR_OPERATION_DENIED:
        return failure(kCancelled, "the security key declined the request");
      case FIDO_ERR_UNSUPPORTED_ALGORITHM:
        return failure(kFailed, "the security key supports none of the requested algorithms");
      default:
        return key_failed(rc);
    }
  }
}

}  // namespace

// --- the main thread's side -----------------------------------------------------------------

Fido2Authenticator::Fido2Authenticator(framework::Platform& platform, Prompt& prompt)
    : platform_(platform), prompt_(prompt) {
  fido_init(0);
}

Fido2Authenticator::~Fido2Authenticator() { shutdown(); }

void Fido2Authenticator::configure(const framework::AuthenticatorSettings& settings) {
  rp_id_ = settings.relying_party_id;
  test_device_ = settings.test_device;
}

bool Fido2Authenticator::supported_for(std::string_view rp_id) const { return !rp_id.empty() && rp_id == rp_id_; }

void Fido2Authenticator::cancel(Ceremony& c) {
  std::lock_guard lock(c.mu);
  c.cancelled = true;
  for (fido_dev_t* dev : c.open) fido_dev_cancel(dev);
  c.cv.notify_all();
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
  finish_worker();
  auto c = std::make_shared<Ceremony>(std::move(request), anchor, std::move(delegate), test_device_);
  current_ = c;
  worker_ = std::thread([this, c] { work(c); });
}

void Fido2Authenticator::work(const std::shared_ptr<Ceremony>& c) {
  // A cancel sent just before libfido2 wrote its request is lost, so it is sent again until
  // the call returns.
  std::thread canceller([c] {
    std::unique_lock lock(c->mu);
    while (!c->worker_done) {
      if (c->cancelled && c->in_call) {
        for (fido_dev_t* dev : c->open) fido_dev_cancel(dev);
        c->cv.wait_for(lock, kCancelRepeat);
      } else {
        c->cv.wait(lock);
      }
    }
  });
  Worker worker(*c, platform_, prompt_, c, [this](Ceremony& ceremony) { cancel(ceremony); });
  // Shared: a posted task is copyable, a credential's secrets are not.
  auto outcome = std::make_shared<Outcome>(worker.run());
  {
    std::lock_guard lock(c->mu);
    if (!c->ended) {
      platform_.post_main([this, c, outcome] {
        if (c->answered) return;
        c->answered = true;
        if (current_ == c) prompt_.close();
        auto delegate = c->delegate.lock();
        if (!delegate) return;
        if (auto* credential = std::get_if<Credential>(outcome.get())) delegate->completed(std::move(*credential));
        else delegate->failed(std::get<AuthenticatorFailure>(*outcome));
      });
    }
    c->worker_done = true;
  }
  c->cv.notify_all();
  canceller.join();
}

void Fido2Authenticator::finish_worker() {
  if (worker_.joinable()) worker_.join();
}

void Fido2Authenticator::shutdown() {
  auto c = std::exchange(current_, nullptr);
  if (!c) return;
  {
    std::lock_guard lock(c->mu);
    c->ended = true;
    c->answered = true;
  }
  cancel(*c);
  // A key that does not answer its cancel must not hold the program: after a while the
  // worker is left to end on its own, posting nothing.
  bool done;
  {
    std::unique_lock lock(c->mu);
    done = c->cv.wait_for(lock, std::chrono::seconds(2), [&] { return c->worker_done; });
  }
  if (done) finish_worker();
  else if (worker_.joinable()) worker_.detach();
  prompt_.close();
}

}  // namespace morva::fido2
