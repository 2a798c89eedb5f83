/*
 * Collects the bodies of inline scripts as views into the caller's page, so the results are valid
 * only while that buffer lives. The markup rules go from "<" to "<", read start tags with their
 * attributes, and for scripts and raw-text elements continue to the matching end tag. The plain
 * rules search a lowercased copy for fixed strings and cut the results from the original. Either
 * scan stops at an unfinished construct and returns what it has gathered so far.
 */
#include "base/html_scripts.h"

#include <optional>

#include "base/ascii.h"

namespace morva::html_scripts {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
using ascii::iequals;

struct StartTag {
  std::string_view name;
  bool has_src = false;
  std::size_t end = 0;  // just after its ">"
};

// Reads the start tag whose name begins at `pos` (just after "<"); nothing when the document
// ends inside it.
std::optional<StartTag> read_start_tag(std::string_view html, std::size_t pos) {
  StartTag tag;
  const std::size_t name_start = pos;
  while (pos < html.size() && !is_space(html[pos]) && html[pos] != '/' && html[pos] != '>') ++pos;
  tag.name = html.substr(name_start, pos - name_start);
  while (pos < html.size()) {
    const char c = html[pos];
    // Quoted values are skipped whole further down, so the ">" in `<script title="a>b">` does not
    // end the tag here.
    if (c == '>') {
      tag.end = pos + 1;
      return tag;
    }
    if (is_space(c) || c == '/') {
      ++pos;
      continue;
    }
    // An attribute name runs to a blank, "/", ">" or "="; a leading "=" belongs to the name.
    const std::size_t attr_start = pos++;
    while (pos < html.size() && !is_space(html[pos]) && html[pos] != '/' && html[pos] != '>' && html[pos] != '=') ++pos;
    // The name alone decides: a bare `src` without a value counts as a source too.
    if (iequals(html.substr(attr_start, pos - attr_start), "src")) tag.has_src = true;
    std::size_t after = pos;
    while (after < html.size() && is_space(html[after])) ++after;
    // No value follows. `pos` still stands right behind the name, so the outer loop skips the
    // blanks and reads the next attribute.
    if (after >= html.size() || html[after] != '=') continue;
    pos = after + 1;
    while (pos < html.size() && is_space(html[pos])) ++pos;
    if (pos >= html.size()) break;
    if (html[pos] == '"' || html[pos] == '\'') {
      const std::size_t close = html.find(html[pos], pos + 1);
      if (close == std::string_view::npos) break;
      pos = close + 1;
    } else {
      while (pos < html.size() && !is_space(html[pos]) && html[pos] != '>') ++pos;
    }
  }
  return std::nullopt;
}

// Position of the "<" of the first "</name" at or after `pos` that is followed by a blank,
// "/" or ">".
std::optional<std::size_t> find_end_tag(std::string_view html, std::size_t pos, std::string_view name) {
  while ((pos = html.find("</", pos)) != std::string_view::npos) {
    const std::size_t after = pos + 2 + name.size();
    // The character after the name must exist and end it: "</scripts>" does not close a script,
    // and neither does a "</script" cut off by the end of the page.
    if (after < html.size() && iequals(html.substr(pos + 2, name.size()), name) &&
        (is_space(html[after]) || html[after] == '/' || html[after] == '>')) {
      return pos;
    }
    pos += 2;
  }
  return std::nullopt;
}

bool is_raw_text(std::string_view name) {
  return iequals(name, "style") || iequals(name, "textarea") || iequals(name, "title") || iequals(name, "xmp");
}

std::vector<std::string_view> plain_scripts(std::string_view html) {
  std::string lowered(html);
  // Each character is replaced in place by one character, so offsets found in `text` are valid in
  // `html`.
  for (auto& c : lowered) c = ascii::lower(c);
  const std::string_view text = lowered;
  std::vector<std::string_view> scripts;
  std::size_t pos = 0;
  while ((pos = text.find("<script", pos)) != std::string_view::npos) {
    const std::size_t close = text.find('>', pos);
    if (close == std::string_view::npos) break;
    const std::size_t end = text.find("</script", close + 1);
    if (end == std::string_view::npos) break;
    const std::string_view tag = text.substr(pos, close - pos);
    if (end > close + 1 && tag.find("src=") == std::string_view::npos)
      scripts.push_back(html.substr(close + 1, end - close - 1));
    // Resuming on the end tag is enough, because the "/" in "</script" keeps it from being found
    // as another "<script".
    pos = end;
  }
  return scripts;
}

}  // namespace

std::vector<std::string_view> inline_scripts(std::string_view html, Rules rules) {
  if (rules == Rules::Plain) return plain_scripts(html);
  std::vector<std::string_view> scripts;
  std::size_t pos = 0;
  while ((pos = html.find('<', pos)) != std::string_view::npos) {
    const std::string_view rest = html.substr(pos);
    if (rest.starts_with("<!--")) {
      // From the "--" of "<!--", so that "<!-->" and "<!--->" end at once, as in browsers.
      const std::size_t close = html.find("-->", pos + 2);
      if (close == std::string_view::npos) break;
      pos = close + 3;
      continue;
    }
    if (rest.size() < 2 || !is_alpha(rest[1])) {
      // End tags, doctypes and stray "<" hold nothing we look for.
      ++pos;
      continue;
    }
    const auto tag = read_start_tag(html, pos + 1);
    if (!tag) break;
    pos = tag->end;
    const bool script = iequals(tag->name, "script");
    // For other elements the scan goes on right after the start tag, so a script nested in a `div`
    // is still found.
    if (!script && !is_raw_text(tag->name)) continue;
    const auto close = find_end_tag(html, pos, tag->name);
    if (!close) break;
    // A script with a source is left out of the result, but its content is still passed over, so a
    // "<" inside it is not read as markup.
    if (script && !tag->has_src) scripts.push_back(html.substr(pos, *close - pos));
    pos = *close + 2;
  }
  return scripts;
}

}  // namespace morva::html_scripts
