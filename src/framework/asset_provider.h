#pragma once
// The embedded web front end as the framework reaches it.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "framework/ipc.h"

namespace morva::framework {

class AssetProvider {
 public:
  virtual ~AssetProvider() = default;
  // The file under `key` ("/channel/index.html"), decompressed into a new buffer; nothing when
  // there is no such file or its stream does not decompress.
  virtual std::optional<Bytes> get(std::string_view key) const = 0;
  // Every (key, compressed bytes) pair.
  virtual void for_each(const std::function<void(std::string_view, std::span<const std::uint8_t>)>& fn) const = 0;
  // The script-file sources followed by the inline-script sources of the page `key`.
  virtual std::vector<std::string_view> hashes(std::string_view key) const = 0;
};

}  // namespace morva::framework
