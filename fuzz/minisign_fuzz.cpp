// The minisign decoders on any input: no crash, and whatever decodes as a signature file reads
// back the same after being written out again in the file's own layout.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/base64.h"
#include "crypto/minisign.h"

namespace {

using namespace morva;

std::string write_out(const minisign::Signature& sig) {
  std::vector<std::uint8_t> body(sig.algorithm.begin(), sig.algorithm.end());
  body.insert(body.end(), sig.key_id.begin(), sig.key_id.end());
  body.insert(body.end(), sig.signature.begin(), sig.signature.end());
  return "untrusted comment: x\n" + base64::encode(body) + "\ntrusted comment: " + sig.trusted_comment + "\n" +
         base64::encode(sig.global_signature) + "\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)minisign::decode_key(text);
  auto sig = minisign::decode_signature(text);
  if (!sig) return 0;
  auto again = minisign::decode_signature(write_out(*sig));
  if (!again || again->signature != sig->signature || again->global_signature != sig->global_signature ||
      again->trusted_comment != sig->trusted_comment || again->key_id != sig->key_id) {
    std::fprintf(stderr, "signature does not read back the same\n");
    std::abort();
  }
  // Verification of a decoded signature must never crash, whatever the key.
  minisign::PublicKey key;
  key.key_id = sig->key_id;
  (void)minisign::verify(text, *sig, key);
  return 0;
}
