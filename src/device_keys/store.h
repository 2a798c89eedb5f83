#pragma once
// The device value store: opaque byte values the page keeps on the device, one file per name in
// {data directory}/device-keys. The store never looks inside the values.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "device_keys/error.h"
#include "framework/app.h"

namespace morva::device_keys {

inline constexpr std::size_t kValueLimit = 4194304;

// 1 to 64 bytes of A-Z a-z 0-9 . _ -, starting with a letter or digit: a name can never be a
// temporary file (those start with ".") nor leave the folder.
DkResult<> validate_name(std::string_view name);

class FileStore {
 public:
  explicit FileStore(std::filesystem::path dir) : dir_(std::move(dir)) {}
  const std::filesystem::path& dir() const { return dir_; }

  // The value, or nothing when there is none (also when the folder does not exist). Anything
  // but a regular file of at most kValueLimit bytes under the name is an error.
  DkResult<std::optional<std::vector<std::uint8_t>>> get(std::string_view name) const;
  // Replaces the value whole: a reader sees the old or the new value, never a part, and an
  // answered put survives a crash or power loss. A failed put leaves the old value.
  DkResult<> put(std::string_view name, std::span<const std::uint8_t> value) const;
  // Removes the value; a missing one is not an error.
  DkResult<> remove(std::string_view name) const;
  // Removes the temporary files killed puts left (a put also sweeps its own name's).
  void remove_leftovers() const;

 private:
  std::filesystem::path dir_;
};

// The store under the application data directory.
DkResult<FileStore> store_for(const framework::App& app);

}  // namespace morva::device_keys
