/*
 * Keeps sessions in encrypted files that are replaced whole. A write goes from StoredSession
 * through to_json, then seal under a fresh random nonce, then an atomic file write; a read runs
 * the same path backwards and ends in from_json, which takes a text completely or not at all. The
 * byte-level read and write skip the JSON step for callers with content of another shape. A
 * SessionFile holds a path and its keys but no cached content, so each read goes to disk again;
 * the main key seals and opens, the spare only opens.
 */
#include "identity/session_file.h"

#include <algorithm>
#include <array>
#include <system_error>
#include <utility>

#include <openssl/crypto.h>

#include "base/fs.h"
#include "base/json_read.h"
#include "base/secret_bytes.h"
#include "crypto/aes_gcm.h"
#include "crypto/random.h"
#include "framework/app.h"
#include "framework/json.h"
#include "identity/device_key.h"

namespace morva::session_file {

namespace {

using aes_gcm::kNonceSize;
using aes_gcm::kTagSize;

using base::cleanse;

// Only a view: the string must outlive the span.
std::span<const std::byte> as_bytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

}  // namespace

// Only the two credentials are wiped; api_url is left to the ordinary string destructor.
StoredSession::~StoredSession() {
  cleanse(cookie);
  cleanse(jwt);
}

std::string StoredSession::to_json() const {
  OrderedJson j = OrderedJson::object();
  j["cookie"] = cookie;
  j["jwt"] = jwt;
  j["api_url"] = api_url;
  if (logout_pending) j["logout_pending"] = true;
  // With `replace`, bytes that are not valid UTF-8 come out as U+FFFD; the default handler would
  // throw here.
  std::string text = j.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
  // The tree's copies of the secrets go with it, unwiped; its strings are small and short-lived.
  return text;
}

std::optional<StoredSession> StoredSession::from_json(std::string_view text) {
  // The library would skip a byte order mark; the format allows nothing before the value.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  auto j = json_read::parse(text, {.refuse_duplicate_keys = true, .duplicate_key_depth = 1});
  if (!j) return std::nullopt;
  StoredSession out;
  // Checks the type first because get<std::string> throws on anything else; here that becomes a
  // plain refusal.
  auto text_of = [](const Json& v, std::string& into) {
    if (!v.is_string()) return false;
    into = v.get<std::string>();
    return true;
  };
  if (j->is_object()) {
    using Field = std::pair<const char*, std::string*>;
    // Presence and type are all that is tested: an empty string passes, while a missing key or a
    // null refuses the whole text.
    for (auto [key, field] : {Field{"cookie", &out.cookie}, Field{"jwt", &out.jwt}, Field{"api_url", &out.api_url}}) {
      auto it = j->find(key);
      if (it == j->end() || !text_of(*it, *field)) return std::nullopt;
    }
    if (auto it = j->find("logout_pending"); it != j->end()) {
      if (!it->is_boolean()) return std::nullopt;
      out.logout_pending = it->get<bool>();
    }
  } else if (j->is_array()) {
    // Must come before the indexing below, which counts on positions 0 to 2 being there.
    if (j->size() != 3 && j->size() != 4) return std::nullopt;
    if (!text_of((*j)[0], out.cookie) || !text_of((*j)[1], out.jwt) || !text_of((*j)[2], out.api_url))
      return std::nullopt;
    if (j->size() == 4) {
      if (!(*j)[3].is_boolean()) return std::nullopt;
      out.logout_pending = (*j)[3].get<bool>();
    }
  } else {
    return std::nullopt;
  }
  return out;
}

std::optional<std::string> seal(std::span<const std::byte> key, std::span<const std::byte> nonce,
                                std::span<const std::byte> plaintext) {
  // Tested first, since first<N>() on a shorter span is undefined behaviour.
  if (key.size() != aes_gcm::kKeySize || nonce.size() != kNonceSize) return std::nullopt;
  // One buffer takes the whole file: 100 bytes of plaintext need 12 + 100 + 16 = 128, and an empty
  // plaintext still gives 28.
  std::string out(kNonceSize + plaintext.size() + kTagSize, '\0');
  auto bytes = std::as_writable_bytes(std::span(out.data(), out.size()));
  std::ranges::copy(nonce, bytes.begin());
  std::ranges::copy(plaintext, bytes.begin() + kNonceSize);
  // Works in place: the middle of the buffer holds the plaintext on entry and the ciphertext
  // afterwards, with the tag right behind it.
  if (!aes_gcm::seal(key.first<aes_gcm::kKeySize>(), bytes.first<kNonceSize>(), {},
                     bytes.subspan(kNonceSize, plaintext.size()),
                     bytes.subspan(kNonceSize + plaintext.size()).first<kTagSize>())) {
    // The buffer may still hold the plaintext at this point.
    cleanse(out);
    return std::nullopt;
  }
  return out;
}

std::optional<base::SecretBytes> unseal(std::span<const std::byte> key, std::string_view sealed) {
  // The lower bound of 28 bytes keeps the size subtraction below from wrapping around; exactly 28
  // bytes is a sealed empty plaintext.
  if (key.size() != aes_gcm::kKeySize || sealed.size() < kNonceSize + kTagSize) return std::nullopt;
  const auto all = as_bytes(sealed);
  // The ciphertext is decrypted in a copy, so `sealed` stays as it was and read_bytes can try it
  // again with the spare key.
  base::SecretBytes plain(all.subspan(kNonceSize, sealed.size() - kNonceSize - kTagSize));
  if (!aes_gcm::open(key.first<aes_gcm::kKeySize>(), all.first<kNonceSize>(), {}, plain.span(),
                     all.last<kTagSize>()))
    return std::nullopt;
  return plain;
}

Result<SessionFile> SessionFile::open_named(framework::App& app, std::string_view name) {
  auto dir = app.data_dir();
  if (!dir) return fail("app_data_dir: " + dir.error().text);
  std::error_code ec;
  std::filesystem::create_directories(*dir, ec);
  if (ec) return fail("mkdir: " + ec.message());
  auto key = MORVA_TRY(device_key::get(app, kKeyAccount, kKeyFile));
  auto spare = device_key::read_file_key(*dir / kKeyFile);
  // With both keys the same, read_bytes would only try one key twice.
  if (spare && *spare == key) spare.reset();
  return SessionFile(*dir / name, std::move(key), std::move(spare));
}

std::optional<base::SecretBytes> SessionFile::read_bytes() const {
  auto sealed = fs::read_file(path_);
  if (!sealed) return std::nullopt;
  auto plain = unseal(key_.span(), *sealed);
  // A file opened with the spare is not sealed again here; it moves to the main key at the next
  // write.
  if (!plain && spare_) plain = unseal(spare_->span(), *sealed);
  return plain;
}

Result<> SessionFile::write_bytes(std::span<const std::byte> plaintext) const {
  // A new nonce for every write: AES-GCM loses both secrecy and integrity when a nonce repeats
  // under one key. Without random bytes nothing is written.
  std::array<std::byte, kNonceSize> nonce{};
  if (!random::fill(nonce)) return fail("encrypt session");
  auto sealed = seal(key_.span(), nonce, plaintext);
  if (!sealed) return fail("encrypt session");
  // Atomic: a crash mid-write keeps the old session rather than a torn one, and the file is
  // 0600 from its creation, whatever mode an older file had.
  auto written = fs::write_atomic(path_, std::string_view(*sealed), 0600);
  if (!written) return fail("write session: " + written.error().text);
  return {};
}

std::optional<StoredSession> SessionFile::read() const {
  auto plain = read_bytes();
  if (!plain) return std::nullopt;
  // Decrypted text that from_json refuses looks the same to the caller as a missing file.
  return StoredSession::from_json(plain->view());
}

Result<> SessionFile::write(const StoredSession& session) const {
  std::string text = session.to_json();
  auto written = write_bytes(as_bytes(text));
  // Wiped whether or not the write succeeded.
  cleanse(text);
  return written;
}

bool SessionFile::remove() const {
  std::error_code ec;
  return std::filesystem::remove(path_, ec);
}

Result<SessionFiles> SessionFiles::open(framework::App& app) {
  auto session = MORVA_TRY(SessionFile::open_named(app, kSessionName));
  auto identity = MORVA_TRY(SessionFile::open_named(app, kIdentityName));
  auto pending = MORVA_TRY(SessionFile::open_named(app, kLogoutPendingName));
  return SessionFiles{std::move(session), std::move(identity), std::move(pending)};
}

void remove_leftovers(const std::filesystem::path& dir) {
  for (std::string_view name : {kSessionName, kIdentityName, kLogoutPendingName, kKeyFile})
    fs::remove_temporaries_of(dir / name);
}

}  // namespace morva::session_file
