// Reading session files: any bytes unseal to a plaintext or to nothing, and what opens seals
// again to a file that opens to the same bytes; any text reads as a session record or as
// nothing, and a record read writes out to text that reads back as the same record.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "identity/session_file.h"

using morva::session_file::StoredSession;

// The first byte picks the reader: even bytes the sealed file, odd ones the record.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] % 2 == 0) {
    static const std::string key(32, 'k');
    const auto key_bytes = std::as_bytes(std::span(key.data(), key.size()));
    auto plain = morva::session_file::unseal(key_bytes, rest);
    if (!plain) return 0;
    if (plain->size() + 28 != rest.size()) std::abort();
    auto again = morva::session_file::seal(key_bytes, std::as_bytes(std::span(rest.data(), 12)), plain->span());
    if (!again || *again != rest) std::abort();  // the same nonce and key make the same file
    return 0;
  }
  auto record = StoredSession::from_json(rest);
  if (!record) return 0;
  auto back = StoredSession::from_json(record->to_json());
  if (!back || !(*back == *record)) std::abort();
  return 0;
}
