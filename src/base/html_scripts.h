#pragma once
// Finds the inline scripts of an HTML page, for the content-security policy hashes that let
// exactly those scripts run.

#include <string>
#include <string_view>
#include <vector>

namespace morva::html_scripts {

enum class Rules {
  // Reads the markup: comments are skipped, as is the content of the raw-text elements
  // (style, textarea, title, xmp) where a "<script" is only text; a script has a source only
  // when one of its attributes is named "src". Empty scripts count.
  Markup,
  // The rule pages of a downloaded front end are served by: each "<script" (any case) up to
  // the next ">", then up to the next "</script"; a start tag that holds "src=" anywhere (so
  // also "data-src=") and an empty script are passed over. Nothing else is looked at.
  Plain,
};

// The text of every inline script, in document order: the bytes between the end of the start
// tag and the start of the end tag. A script without an end tag ends the scan.
std::vector<std::string_view> inline_scripts(std::string_view html, Rules rules = Rules::Markup);

}  // namespace morva::html_scripts
