// Opening sealed values: any blob and any associated data give a plaintext or
// "OperationError", never anything else; what opens seals again and opens to the same bytes.

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <array>
#include <cstdlib>
#include <optional>
#include <span>

#include "device_keys/sealed.h"

namespace {

using namespace morva::device_keys;

class FixedKey final : public KeySource {
 public:
  DkResult<std::optional<morva::base::SecretBytes>> get(bool) override {
    std::array<std::byte, 32> k;
    k.fill(std::byte{0x42});
    return morva::base::SecretBytes(std::span<const std::byte>(k));
  }
  DkResult<> destroy() override { return {}; }
};

}  // namespace

// The first byte splits the input: that many bytes (at most the rest) are the associated
// data, the remainder is the blob.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto all = std::as_bytes(std::span(data + 1, size - 1));
  const std::size_t aad_size = std::min<std::size_t>(data[0], all.size());
  const auto aad = all.first(aad_size);
  const auto blob = all.subspan(aad_size);
  FixedKey key;
  auto opened = unwrap_with(key, blob, aad);
  if (!opened) {
    if (opened.error().name != "OperationError" || opened.error().code) std::abort();
    return 0;
  }
  if (opened->size() + kBlobOverhead != blob.size()) std::abort();
  auto again = wrap_with(key, opened->span(), aad);
  if (!again) std::abort();
  auto reopened = unwrap_with(key, std::as_bytes(std::span(*again)), aad);
  if (!reopened || !(*reopened == *opened)) std::abort();
  return 0;
}
