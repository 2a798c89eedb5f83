#pragma once
// Reading JSON that comes from outside: a depth limit on every read, and duplicate keys refused
// where a format forbids them. The library's own reader keeps the last of two equal keys
// silently and nests as deep as the input asks, which later recursion (copying, writing) pays
// for on the stack.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace morva::json_read {

inline constexpr std::size_t kMaxDepth = 512;

struct Options {
  std::size_t max_depth = kMaxDepth;
  bool refuse_duplicate_keys = false;
  // With refuse_duplicate_keys: only in objects this deep (1: the outermost object), for
  // formats that skip unknown values whatever they hold; deeper, the last of two equal keys wins.
  std::size_t duplicate_key_depth = static_cast<std::size_t>(-1);
  // Where duplicates are let through (the later value wins), the JSON pointer of each key given
  // again ("/entries/0/tag") is added here, so a reader of a record can still refuse it. Text
  // whose repeated keys' pointers add up to more than 1 MiB is refused ("too many repeated keys").
  std::vector<std::string>* repeated_keys = nullptr;
};

// The value of `text`, or a display text saying what is wrong with it ("JSON nested deeper
// than 512 levels", "duplicate key \"a\"", or the parser's own account of a syntax error).
Result<nlohmann::json> parse(std::string_view text, Options options = {});
Result<nlohmann::ordered_json> parse_ordered(std::string_view text, Options options = {});

}  // namespace morva::json_read
