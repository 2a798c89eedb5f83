/*
 * Builds and reads the byte formats of a passkey ceremony, with libcbor for the CBOR parts. The
 * functions share no state and can be called in any order. Input that cannot be parsed comes back
 * as an error or as nothing. Parsing goes through one loader that also tells how many bytes an
 * item took, which lets the authenticator data be walked past a key of unknown length.
 */
#include "platform/linux/fido2_webauthn.h"

#include <cbor.h>

#include <memory>

#include "base/base64.h"

namespace morva::fido2 {

namespace {

// Drops one reference, not the item itself: an item that a map also holds lives on until the map
// goes.
struct ItemRelease {
  void operator()(cbor_item_t* item) const { cbor_decref(&item); }
};
using Item = std::unique_ptr<cbor_item_t, ItemRelease>;

// One CBOR item from the front of `bytes`, and how many bytes it took.
std::optional<std::pair<Item, std::size_t>> load(std::span<const std::uint8_t> bytes) {
  // Bytes after the first item are not an error, so callers can pass the whole rest of a buffer.
  // Empty input fails.
  cbor_load_result result{};
  Item item(cbor_load(bytes.data(), bytes.size(), &result));
  if (!item || result.error.code != CBOR_ERR_NONE) return std::nullopt;
  return std::pair{std::move(item), result.read};
}

// Takes over one reference to both key and value, also when either is null because its allocation
// failed. A caller that keeps its own hold on a value must pass an extra reference, as is done for
// the attestation statement.
bool add(cbor_item_t* map, cbor_item_t* key, cbor_item_t* value) {
  if (!key || !value) {
    if (key) cbor_decref(&key);
    if (value) cbor_decref(&value);
    return false;
  }
  // The map takes references of its own, so cbor_move first gives up ours; without it both items
  // would leak.
  return cbor_map_add(map, cbor_pair{cbor_move(key), cbor_move(value)});
}

}  // namespace

std::string client_data_json(bool create, std::span<const std::uint8_t> challenge, std::string_view rp_id) {
  // Neither value needs escaping: base64url text and a checked host name.
  std::string json = R"({"type":")";
  json += create ? "webauthn.create" : "webauthn.get";
  json += R"(","challenge":")" + base64::encode_url(challenge);
  json += R"(","origin":"https://)" + std::string(rp_id) + R"(","crossOrigin":false})";
  return json;
}

sha256::Digest prf_salt(std::span<const std::uint8_t> salt) {
  constexpr std::string_view label = "WebAuthn PRF";
  Bytes input(label.begin(), label.end());
  // The view leaves out the literal's terminator, so the zero byte is added here: a 32-byte salt
  // gives 12 + 1 + 32 = 45 bytes to hash.
  input.push_back(0);
  input.insert(input.end(), salt.begin(), salt.end());
  return sha256::digest(input);
}

Result<Bytes> attestation_object(std::string_view fmt, std::span<const std::uint8_t> att_stmt,
                                                     std::span<const std::uint8_t> auth_data) {
  Item statement;
  if (att_stmt.empty()) {
    statement.reset(cbor_new_definite_map(0));
  } else {
    auto loaded = load(att_stmt);
    if (!loaded || !cbor_isa_map(loaded->first.get())) return fail("the attestation statement is not a CBOR map");
    statement = std::move(loaded->first);
  }
  Item map(cbor_new_definite_map(3));
  if (!map || !statement) return fail("out of memory");
  // Canonical order: shorter keys first.
  bool ok = add(map.get(), cbor_build_stringn("fmt", 3), cbor_build_stringn(fmt.data(), fmt.size())) &&
            add(map.get(), cbor_build_stringn("attStmt", 7), cbor_incref(statement.get())) &&
            add(map.get(), cbor_build_stringn("authData", 8), cbor_build_bytestring(auth_data.data(), auth_data.size()));
  if (!ok) return fail("out of memory");
  unsigned char* buffer = nullptr;
  std::size_t capacity = 0;
  const std::size_t length = cbor_serialize_alloc(map.get(), &buffer, &capacity);
  if (length == 0) return fail("the attestation object cannot be written");
  Bytes out(buffer, buffer + length);
  std::free(buffer);
  return out;
}

Result<Bytes> unwrap_byte_string(std::span<const std::uint8_t> cbor) {
  auto loaded = load(cbor);
  // An indefinite-length string is held in chunks, with no single buffer to copy from, so it is
  // refused.
  if (!loaded || !cbor_isa_bytestring(loaded->first.get()) || !cbor_bytestring_is_definite(loaded->first.get()))
    return fail("not a CBOR byte string");
  const cbor_item_t* item = loaded->first.get();
  const unsigned char* data = cbor_bytestring_handle(item);
  return Bytes(data, data + cbor_bytestring_length(item));
}

std::optional<bool> hmac_secret_of(std::span<const std::uint8_t> auth_data) {
  constexpr std::uint8_t kAttested = 0x40, kExtensions = 0x80;
  // The fixed part is the RP ID hash (32 bytes), the flags (1) and the signature counter (4).
  if (auth_data.size() < 37) return std::nullopt;
  const std::uint8_t flags = auth_data[32];
  if (!(flags & kExtensions)) return std::nullopt;
  std::size_t at = 37;
  if (flags & kAttested) {
    // aaguid (16), credential id length (2), the id, then the COSE key.
    if (auth_data.size() < at + 18) return std::nullopt;
    // Big-endian: bytes 0x01 0x40 give 320, which puts the COSE key at 37 + 18 + 320 = 375. The
    // size check below must come before subspan, which is undefined past the end.
    const std::size_t id_length = (std::size_t(auth_data[at + 16]) << 8) | auth_data[at + 17];
    at += 18 + id_length;
    if (auth_data.size() < at) return std::nullopt;
    auto key = load(auth_data.subspan(at));
    if (!key) return std::nullopt;
    at += key->second;
  }
  auto extensions = load(auth_data.subspan(at));
  if (!extensions || !cbor_isa_map(extensions->first.get())) return std::nullopt;
  const cbor_item_t* map = extensions->first.get();
  const cbor_pair* pairs = cbor_map_handle(map);
  for (std::size_t i = 0; i < cbor_map_size(map); ++i) {
    const cbor_item_t* key = pairs[i].key;
    if (!cbor_isa_string(key) || !cbor_string_is_definite(key)) continue;
    std::string_view name(reinterpret_cast<const char*>(cbor_string_handle(key)), cbor_string_length(key));
    // A value that is not a boolean is passed over, so the answer is then nothing rather than
    // false.
    if (name == "hmac-secret" && cbor_is_bool(pairs[i].value)) return cbor_get_bool(pairs[i].value);
  }
  return std::nullopt;
}

}  // namespace morva::fido2
