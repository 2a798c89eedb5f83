#pragma once
// URL parsing and serialisation after the WHATWG URL Standard, for the URLs the shell inspects:
// navigation targets, outside links, deep links and sign-in returns. The parser sees hostile
// input; anything it cannot read exactly as a browser would, it refuses.
//
// Hosts of special URLs go through domain to ASCII (UTS 46, with libidn2): "münchen.de" and
// "XN--MNCHEN-3YA.de" both become "xn--mnchen-3ya.de", and a host that fails makes the whole URL
// fail. Input is taken as UTF-8; bytes that are not valid UTF-8 are percent-encoded as they are
// (and refused in the host of a special URL).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morva::url {

// Every text here is in serialised form: ASCII only, percent-encoded where the Standard says.
struct Url {
  std::string scheme;  // lower-cased, without the ":"
  std::string username;
  std::string password;
  // ASCII domain (lower-cased, "xn--" labels for international names), dotted-quad IPv4,
  // bracketed compressed IPv6, or an opaque host of a non-special scheme. Empty for "file:///x"
  // and "foo:///x"; none for "foo:/x" and "foo:x".
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;  // none when absent or equal to the scheme's default
  // An opaque path ("mailto:a@b" gives "a@b") or a list of segments kept as its serialisation:
  // every segment preceded by "/", so the empty list is "" and the list [""] is "/".
  std::string path;
  bool opaque_path = false;
  std::optional<std::string> query;     // without the "?"
  std::optional<std::string> fragment;  // without the "#"

  bool special() const;
  std::string href() const;
  // "scheme://host[:port]" for http, https, ws, wss and ftp; a blob URL takes the origin of
  // its inner http or https URL; everything else has an opaque origin, written "null".
  std::string origin() const;
  // The accessors below answer what the same-named properties of a browser's URL object do.
  std::string host_string() const;  // host and ":port", or ""
  const std::string& pathname() const { return path; }
  std::string search() const;  // "?query", or "" when the query is absent or empty
  std::string hash() const;    // "#fragment", or "" when the fragment is absent or empty
  // The segments of a list path; empty for an opaque path.
  std::vector<std::string_view> path_segments() const;

  bool operator==(const Url&) const = default;
};

bool is_special_scheme(std::string_view scheme);
std::optional<std::uint16_t> default_port(std::string_view scheme);

// The basic URL parser, resolving `input` against `base` when one is given. Nothing on failure.
std::optional<Url> parse(std::string_view input, const Url* base = nullptr);

// application/x-www-form-urlencoded: "&"-separated pairs, empty pieces skipped, "+" read as a
// space, percent escapes decoded, invalid UTF-8 replaced by U+FFFD.
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view input);

}  // namespace morva::url
