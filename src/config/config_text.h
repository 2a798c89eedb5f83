#pragma once
// The files of config/, compiled in by the build (tools/gen_text).

#include <string_view>

namespace morva::config_text {

// The bytes of the file with this name (no directory, e.g. "app.json"); empty when there is
// no such file.
std::string_view get(std::string_view file_name);

}  // namespace morva::config_text
