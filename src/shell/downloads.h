#pragma once
// Downloads and saved files.

#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "base/percent.h"
#include "base/poison.h"

namespace morva::downloads {

// Percent escapes decoded, the result read as UTF-8 with invalid sequences replaced.
inline std::string percent_decode(std::string_view text) { return percent::decode(text); }

// The paths of everything saved or downloaded in this process, compared component by component
// and never resolved on disk. Nothing removes a path.
struct SavedFiles {
  poison::Mutex<std::set<std::filesystem::path>> paths;

  void remember(const std::filesystem::path& path) {
    paths.with([&](auto& set) { set.insert(path.lexically_normal()); });
  }
  // A poisoned set counts as not holding the path.
  bool contains(const std::filesystem::path& path) {
    return paths.with([&](auto& set) { return set.contains(path.lexically_normal()); }).value_or(false);
  }
};

}  // namespace morva::downloads
