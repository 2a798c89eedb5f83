// Properties of the URL parser on any input: whatever parses serialises to ASCII, reads back
// as the same URL, and its parts put together give its href.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "net/url.h"

namespace {

using morva::url::Url;

void check(bool ok, const char* what, const std::string& href) {
  if (ok) return;
  std::fprintf(stderr, "%s: %s\n", what, href.c_str());
  std::abort();
}

bool only_ascii_without_controls(std::string_view text) {
  for (const char c : text)
    if (static_cast<unsigned char>(c) <= 0x1F || static_cast<unsigned char>(c) >= 0x7F) return false;
  return true;
}

// The href from the getters: only where those flatten an empty query, an empty fragment or the
// "/." that guards a path starting with "//" does it take the raw fields.
std::string from_parts(const Url& url) {
  std::string out = url.scheme + ':';
  if (url.host) {
    out += "//";
    if (!url.username.empty() || !url.password.empty())
      out += url.username + (url.password.empty() ? "" : ':' + url.password) + '@';
    out += url.host_string();
  } else if (!url.opaque_path && url.pathname().starts_with("//")) {
    out += "/.";
  }
  out += url.pathname();
  out += url.search().empty() && url.query ? "?" : url.search();
  out += url.hash().empty() && url.fragment ? "#" : url.hash();
  return out;
}

void check_url(const Url& url) {
  const std::string href = url.href();
  check(only_ascii_without_controls(href), "href holds a control or non-ASCII byte", href);
  check(from_parts(url) == href, "parts do not give the href", href);
  check(url.path.find_first_of("?#") == std::string::npos, "path holds ? or #", href);
  check(!url.query || url.query->find('#') == std::string::npos, "query holds #", href);
  if (url.special()) check(url.host && !url.opaque_path, "special URL without host", href);

  const auto again = morva::url::parse(href);
  check(again.has_value(), "href does not parse", href);
  check(*again == url, "href reads back as another URL", href);
  check(again->href() == href, "href changes when read back", href);
  check(again->origin() == url.origin(), "origin changes when read back", href);
}

}  // namespace

// The first byte picks a base to resolve against (or none); the rest is the input.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const char* const kBases[] = {
      "http://a/b/c/d;p?q", "file:///C:/dir/file", "morva://docs/a/b", "about:blank", "foo:/a/b",
  };
  static const auto bases = [] {
    std::vector<Url> parsed;
    for (const char* base : kBases) parsed.push_back(*morva::url::parse(base));
    return parsed;
  }();
  const std::size_t pick = data[0] % (bases.size() + 1);
  const Url* base = pick == bases.size() ? nullptr : &bases[pick];
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);

  if (const auto url = morva::url::parse(input, base)) check_url(*url);
  morva::url::parse_form_urlencoded(input);
  return 0;
}
