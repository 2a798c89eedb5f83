// The update server's documents (the front-end manifest, the native client's release document)
// and the store's own small files, as hostile input: the readers must never crash, and what
// they accept must hold up when read again.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/rfc3339.h"
#include "framework/updater.h"
#include "web_bundle/store.h"
#include "web_bundle/update_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace morva;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto m = web_bundle::read_manifest(text)) {
    // An accepted manifest carries a version, a shell version and an expiry that parse.
    if (!web_bundle::parse_version(m->version) || !web_bundle::parse_semver(m->min_shell) ||
        !rfc3339::parse(m->expires))
      std::abort();
  }
  (void)framework::read_release_document(text, "linux-x86_64");

  // The state file reads leniently and writes back to the same state.
  const auto state = web_bundle::State::from_json(text);
  if (web_bundle::State::from_json(state.to_json()) != state) std::abort();

  if (auto v = web_bundle::parse_version(text); v && web_bundle::newer(text, text)) std::abort();
  (void)web_bundle::parse_semver(text);
  if (auto t = rfc3339::parse(text)) (void)rfc3339::format_utc(*t);
  return 0;
}
