/*
 * Encrypts and decrypts buffers in place with AES-256-GCM through OpenSSL's EVP calls. Both
 * directions share one path: `start` sets up a context and feeds it the associated data, `crypt`
 * then transforms the payload, and the last step reads or checks the tag. That order is fixed,
 * since GCM takes associated data before payload and settles the tag at the end.
 */
#include "crypto/aes_gcm.h"

#include <algorithm>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace morva::aes_gcm {

namespace {

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

const unsigned char* u8(const std::byte* p) { return reinterpret_cast<const unsigned char*>(p); }
unsigned char* u8(std::byte* p) { return reinterpret_cast<unsigned char*>(p); }

// The library counts in int: feed long inputs in pieces.
template <class Update>
bool in_pieces(std::size_t size, Update&& update) {
  // 2^30 fits in an int; 2.5 GiB goes as two full pieces and one of 0.5 GiB. Empty input makes no
  // call and succeeds.
  constexpr std::size_t kPiece = std::size_t{1} << 30;
  for (std::size_t done = 0; done < size;) {
    const std::size_t n = size - done < kPiece ? size - done : kPiece;
    if (!update(done, static_cast<int>(n))) return false;
    done += n;
  }
  return true;
}

Ctx start(bool encrypt, Key key, Nonce nonce, std::span<const std::byte> aad) {
  Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return nullptr;
  auto init = encrypt ? EVP_EncryptInit_ex : EVP_DecryptInit_ex;
  // The cipher is chosen first without key or nonce, because the nonce length must be set before
  // the nonce is read.
  if (init(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
      init(ctx.get(), nullptr, nullptr, u8(key.data()), u8(nonce.data())) != 1)
    return nullptr;
  auto update = encrypt ? EVP_EncryptUpdate : EVP_DecryptUpdate;
  const bool ok = in_pieces(aad.size(), [&](std::size_t at, int n) {
    int out = 0;
    // A null output pointer tells OpenSSL that these bytes are associated data.
    return update(ctx.get(), nullptr, &out, u8(aad.data() + at), n) == 1;
  });
  return ok ? std::move(ctx) : nullptr;
}

bool crypt(EVP_CIPHER_CTX* ctx, bool encrypt, std::span<std::byte> data) {
  auto update = encrypt ? EVP_EncryptUpdate : EVP_DecryptUpdate;
  return in_pieces(data.size(), [&](std::size_t at, int n) {
    int out = 0;
    return update(ctx, u8(data.data() + at), &out, u8(data.data() + at), n) == 1 && out == n;
  });
}

}  // namespace

bool seal(Key key, Nonce nonce, std::span<const std::byte> aad, std::span<std::byte> data,
          std::span<std::byte, kTagSize> tag) {
  Ctx ctx = start(true, key, nonce, aad);
  int out = 0;
  return ctx && crypt(ctx.get(), true, data) && EVP_EncryptFinal_ex(ctx.get(), nullptr, &out) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), u8(tag.data())) == 1;
}

bool open(Key key, Nonce nonce, std::span<const std::byte> aad, std::span<std::byte> data,
          std::span<const std::byte, kTagSize> tag) {
  Ctx ctx = start(false, key, nonce, aad);
  unsigned char expected[kTagSize];
  // The control call takes a non-const pointer, hence the copy.
  std::copy(u8(tag.data()), u8(tag.data()) + kTagSize, expected);
  int out = 0;
  // The expected tag must be set before the final call, which does the comparison.
  const bool ok = ctx && crypt(ctx.get(), false, data) &&
                  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), expected) == 1 &&
                  EVP_DecryptFinal_ex(ctx.get(), nullptr, &out) == 1;
  // Unauthenticated plaintext never leaves.
  if (!ok) OPENSSL_cleanse(data.data(), data.size());
  return ok;
}

}  // namespace morva::aes_gcm
