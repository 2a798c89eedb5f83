#pragma once
// Finds the inline scripts of an HTML page, for the content-security policy hashes that let
// exactly those scripts run.

#include <string_view>
#include <vector>

namespace morva::html_scripts {

// The text of every script element without a src attribute, in document order: the bytes
// between the end of the start tag and the start of the end tag. Comments are skipped, as is
// the content of the raw-text elements (style, textarea, title, xmp) where a "<script" is only
// text. A script without an end tag ends the scan.
std::vector<std::string_view> inline_scripts(std::string_view html);

}  // namespace morva::html_scripts
