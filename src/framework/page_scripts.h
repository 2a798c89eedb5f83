#pragma once
// The page scripts of the native modules (src/*/*.js), compiled in by the build
// (tools/gen_text).

#include <string_view>

namespace morva::page_scripts {

// The text of the script with this file name (e.g. "passkey_bridge.js"); empty when there is
// no such script.
std::string_view get(std::string_view file_name);

}  // namespace morva::page_scripts
