/*
 * Reads and validates the deployment values from JSON, either the compiled-in text or a settings
 * file laid over existing settings. Both end in apply(), which walks the keys of the document and
 * hands each to read_key(); that picks a table entry or a dedicated reader. The compiled-in path
 * first checks that the required keys are present, since it starts from empty settings, and it
 * refuses the test-only keys. Work is done on a copy of the settings, so a failure returns an
 * error and no half-changed result.
 */
#include "config/release_settings.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <ranges>
#include <vector>

#include <arpa/inet.h>

#include "base/base64.h"
#include "base/fs.h"
#include "base/json_read.h"
#include "base/utf8.h"
#include "base/error.h"
#include "config/config_text.h"
#include "framework/json.h"

namespace morva::release_settings {
namespace {

using Json = nlohmann::json;
using Status = morva::Result<>;

// Keys and values come from the settings file and are quoted cut short.
std::unexpected<Error> refuse(std::string_view key, std::string_view problem) {
  return fail("\"" + utf8::excerpt(key) + "\" " + std::string(problem));
}

std::string shown(const Json& value) { return utf8::excerpt(dump_json(value)); }

// 1 to 65535, decimal, no sign or leading zero.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  // Refusing a leading 0 also refuses port 0, and leaves one spelling per port, which the lookup
  // by "host:port" text in resolved() depends on.
  if (text.empty() || text[0] == '0') return std::nullopt;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first non-digit, so "443x" is caught by end. A number too large for
  // unsigned is caught by ec, and 65536 by the last test.
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// Splits "https://host[:port]..." into its authority and what follows it. The port is
// refused when it is the default one, so that the text is the origin's own serialisation.
std::optional<std::string_view> after_https_authority(std::string_view text) {
  constexpr std::string_view scheme = "https://";
  if (!text.starts_with(scheme)) return std::nullopt;
  text.remove_prefix(scheme.size());
  auto slash = std::min(text.find('/'), text.size());
  auto authority = text.substr(0, slash);
  if (auto colon = authority.find(':'); colon != std::string_view::npos) {
    auto port = parse_port(authority.substr(colon + 1));
    if (!port || *port == 443) return std::nullopt;
    authority = authority.substr(0, colon);
  }
  // A query, fragment or user name placed before the first "/" is still part of the authority, so
  // it fails here as a host name or above as a port.
  if (!is_bare_host(authority)) return std::nullopt;
  return text.substr(slash);
}

bool is_https_origin(std::string_view text) {
  auto rest = after_https_authority(text);
  return rest && rest->empty();
}

// An https URL whose path, if any, is made of non-empty plain segments: no query, fragment,
// escapes, dot segments or trailing "/".
bool is_update_base(std::string_view text) {
  auto rest = after_https_authority(text);
  if (!rest) return false;
  if (rest->empty()) return true;
  // The leading "/" is dropped first, or the split would begin with an empty segment. "/a/b" gives
  // "a" and "b"; "/a//b" has an empty middle segment and is refused.
  for (auto segment : std::string_view(*rest).substr(1) | std::views::split('/')) {
    std::string_view s(segment.begin(), segment.end());
    bool plain = std::ranges::all_of(s, [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' || c == '~';
    });
    if (s.empty() || s == "." || s == ".." || !plain) return false;
  }
  return true;
}

// The minisign public-key file: "untrusted comment: minisign public key <ID>\n" (55 + 1
// bytes) and the Base64 of "Ed", the 8-byte key id and the 32-byte key (56 + 1 bytes). The id
// in the comment is the little-endian key id in hexadecimal, as minisign writes it.
bool is_release_key(std::string_view text) {
  auto file = base64::decode(text);
  if (!file) return false;
  std::string_view content(reinterpret_cast<const char*>(file->data()), file->size());
  constexpr std::string_view comment = "untrusted comment: minisign public key ";
  // 39 comment characters and 16 hexadecimal digits put the first newline at 55, and 56 characters
  // of Base64 put the second at 112. The whole is 113 bytes, which Base64 writes as 152
  // characters. The size tests come first, so the indexing after them stays in range.
  if (text.size() != 152 || content.size() != 113 || !content.starts_with(comment) ||
      content[55] != '\n' || content[112] != '\n')
    return false;
  auto id_hex = content.substr(comment.size(), 16);
  std::uint64_t id = 0;
  auto [end, ec] = std::from_chars(id_hex.data(), id_hex.data() + id_hex.size(), id, 16);
  if (ec != std::errc() || end != id_hex.data() + id_hex.size()) return false;
  auto key = base64::decode(content.substr(56, 56));
  if (!key || key->size() != 42 || (*key)[0] != 'E' || (*key)[1] != 'd') return false;
  std::uint64_t key_id = 0;
  // Bytes 2 to 9 hold the id with the lowest byte first, so the loop runs from 9 down: the bytes
  // 01 00 00 00 00 00 00 00 give 1.
  for (int i = 9; i >= 2; --i) key_id = key_id << 8 | (*key)[i];
  return key_id == id;
}

bool is_finish_label(std::string_view text) {
  return text.size() == 38 && std::ranges::all_of(text, [](char c) { return c >= 0x20 && c <= 0x7e; });
}

constexpr std::string_view host_rule = "a bare lower-case host name (no scheme, port or path)";

// One row per setting that is a single string: where it is stored, how it is checked and how a
// refusal is worded. Adding a row also makes require_every_key() demand that key of the
// compiled-in text.
struct TextKey {
  std::string_view key;
  std::string ReleaseSettings::*member;
  bool (*valid)(std::string_view);
  std::string_view rule;
  bool show_value;  // off for the release key: 152 characters help no one in a message
};

constexpr auto text_keys = std::to_array<TextKey>({
    {"identityOrigin", &ReleaseSettings::identity_origin, is_https_origin,
     "an https origin with no path (a port only when not 443)", true},
    {"updateBase", &ReleaseSettings::update_base, is_update_base,
     "an https URL with no query, fragment or trailing \"/\"", true},
    {"releaseKey", &ReleaseSettings::release_key, is_release_key,
     "the standard Base64 of a minisign public-key file (152 characters)", false},
    {"relyingPartyId", &ReleaseSettings::relying_party_id, is_bare_host, host_rule, true},
    {"finishLabel", &ReleaseSettings::finish_label, is_finish_label, "exactly 38 printable ASCII bytes",
     true},
});

struct HostKey {
  std::string_view key;
  std::string Hosts::*member;
};

constexpr auto host_keys = std::to_array<HostKey>({
    {"paymentCheckout", &Hosts::payment_checkout},
    {"paymentApi", &Hosts::payment_api},
    {"productApi", &Hosts::product_api},
    {"productSfu", &Hosts::product_sfu},
    {"identityMediator", &Hosts::identity_mediator},
    {"workApi", &Hosts::work_api},
    {"workWs", &Hosts::work_ws},
    {"workSfu", &Hosts::work_sfu},
    {"workMail", &Hosts::work_mail},
});

constexpr std::string_view web_domains_key = "webDomains", hosts_key = "hosts";
constexpr std::string_view resolve_key = "resolve", extra_ca_key = "extraCaFile",
                           installed_executable_key = "installedExecutable", fido_test_device_key = "fidoTestDevice",
                           fido_silence_key = "fidoSilenceMs";

// out is written only after the value passes, so a refusal leaves the earlier text in place. The
// type test comes first because get_ref throws for a value that is not a string.
Status read_text(const Json& value, std::string_view key, bool (*valid)(std::string_view),
                 std::string_view rule, bool show_value, std::string& out) {
  if (!value.is_string()) return refuse(key, "must be a string");
  const auto& text = value.get_ref<const std::string&>();
  if (!valid(text))
    return refuse(key, "must be " + std::string(rule) + (show_value ? ", got " + shown(value) : ""));
  out = text;
  return {};
}

Status read_web_domains(const Json& value, ReleaseSettings& out) {
  if (!value.is_array() || value.size() != 2) return refuse(web_domains_key, "must be a list of two host names");
  // Both names are read into a local pair first, so out gets the two together or neither.
  std::array<std::string, 2> domains;
  for (std::size_t i = 0; i < 2; ++i) {
    auto key = std::string(web_domains_key) + "[" + std::to_string(i) + "]";
    if (auto ok = read_text(value[i], key, is_bare_host, host_rule, true, domains[i]); !ok) return ok;
  }
  out.web_domain = std::move(domains[0]);
  out.work_web_domain = std::move(domains[1]);
  return {};
}

Status read_hosts(const Json& value, Hosts& out) {
  if (!value.is_object()) return refuse(hosts_key, "must be an object");
  // Hosts are written as they are read, so those before a refused one stay changed in out; apply()
  // drops that whole copy on failure.
  for (const auto& [name, host] : value.items()) {
    auto key = std::string(hosts_key) + "." + name;
    auto known = std::ranges::find(host_keys, std::string_view(name), &HostKey::key);
    if (known == host_keys.end()) return fail("unknown key \"" + utf8::excerpt(key) + "\"");
    if (auto ok = read_text(host, key, is_bare_host, host_rule, true, out.*(known->member)); !ok) return ok;
  }
  return {};
}

// "host:port" -> "ip:port", the IPv6 form in brackets.
Status read_resolve(const Json& value, std::map<std::string, Endpoint>& out) {
  if (!value.is_object()) return refuse(resolve_key, "must be an object");
  // Entries collect here and replace the old map as a whole, so a refusal changes nothing and an
  // empty object clears the list.
  std::map<std::string, Endpoint> entries;
  for (const auto& [from, to] : value.items()) {
    auto key = std::string(resolve_key) + "." + from;
    auto colon = from.rfind(':');
    if (colon == std::string::npos || !is_bare_host(std::string_view(from).substr(0, colon)) ||
        !parse_port(std::string_view(from).substr(colon + 1)))
      return fail("\"" + std::string(resolve_key) + "\" keys must be \"host:port\", got " +
                             shown(Json(from)));
    if (!to.is_string()) return refuse(key, "must be a string");
    std::string_view text = to.get_ref<const std::string&>();
    Endpoint endpoint;
    std::optional<std::uint16_t> port;
    int family = AF_INET;
    if (text.starts_with('[')) {
      // For "[::1]:8443" close is 4, the address is the 3 characters from 1, and the port text
      // starts at 6. Without "]:" the port stays unset and the test below refuses the entry.
      auto close = text.find("]:");
      if (close != std::string_view::npos) {
        endpoint.ip = text.substr(1, close - 1);
        port = parse_port(text.substr(close + 2));
      }
      family = AF_INET6;
    } else if (auto c = text.rfind(':'); c != std::string_view::npos) {
      // An IPv6 address without brackets also lands here: "::1:443" leaves "::1", which does not
      // parse as IPv4.
      endpoint.ip = text.substr(0, c);
      port = parse_port(text.substr(c + 1));
    }
    // inet_pton serves only as a check and its output is not used; 16 bytes is the IPv6 size, so
    // either family fits.
    unsigned char address[16];
    if (!port || ::inet_pton(family, endpoint.ip.c_str(), address) != 1)
      return refuse(key, "must be \"ip:port\" or \"[ipv6]:port\", got " + shown(to));
    endpoint.port = *port;
    entries.emplace(from, std::move(endpoint));
  }
  out = std::move(entries);
  return {};
}

Status read_extra_ca(const Json& value, std::optional<std::filesystem::path>& out) {
  if (!value.is_string() || value.get_ref<const std::string&>().empty())
    return refuse(extra_ca_key, "must be the path of a PEM file");
  std::filesystem::path path = value.get<std::string>();
  // With an error code passed in, a path that cannot be examined counts as no file instead of
  // throwing.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec))
    return refuse(extra_ca_key, "names no file: " + utf8::excerpt(path.string()));
  out = std::move(path);
  return {};
}

enum class Source { compiled, file };

Status read_key(std::string_view key, const Json& value, Source source, ReleaseSettings& out) {
  if (key == web_domains_key) return read_web_domains(value, out);
  if (key == hosts_key) return read_hosts(value, out.hosts);
  if (auto text = std::ranges::find(text_keys, key, &TextKey::key); text != text_keys.end())
    return read_text(value, key, text->valid, text->rule, text->show_value, out.*(text->member));
  if (key == resolve_key || key == extra_ca_key) {
    if (source == Source::compiled) return refuse(key, "is for tests only and cannot be compiled in");
    return key == resolve_key ? read_resolve(value, out.resolve) : read_extra_ca(value, out.extra_ca_file);
  }
  if (key == installed_executable_key || key == fido_test_device_key) {
    if (source == Source::compiled) return refuse(key, "is for tests only and cannot be compiled in");
    if (!value.is_string() || value.get_ref<const std::string&>().empty())
      return refuse(key, "must be the path of a file");
    (key == installed_executable_key ? out.installed_executable : out.fido_test_device) = value.get<std::string>();
    return {};
  }
  if (key == fido_silence_key) {
    if (source == Source::compiled) return refuse(key, "is for tests only and cannot be compiled in");
    // The JSON library stores parsed non-negative whole numbers as unsigned, so -5 and 1.5 fail
    // the first test. 0 and 600001 fail the range.
    if (!value.is_number_unsigned() || value.get<std::uint64_t>() == 0 || value.get<std::uint64_t>() > 600'000)
      return refuse(key, "must be a number of milliseconds from 1 to 600000");
    out.fido_silence = std::chrono::milliseconds(value.get<std::uint64_t>());
    return {};
  }
  return fail("unknown key \"" + utf8::excerpt(key) + "\"");
}

// The compiled-in text must give every value: nothing else would fill a missing one.
Status require_every_key(const Json& doc) {
  // The test-only keys are left out of this list, as read_key() refuses them in compiled-in text.
  std::vector<std::string> keys = {std::string(web_domains_key), std::string(hosts_key)};
  for (const auto& t : text_keys) keys.emplace_back(t.key);
  for (const auto& key : keys)
    if (!doc.contains(key)) return fail("missing key \"" + key + "\"");
  // The loop above has to come first: operator[] on a const document has no defined result for a
  // missing key. When hosts is not an object the host test is skipped, and read_hosts() reports
  // the wrong type.
  const auto& hosts = doc[hosts_key];
  for (const auto& h : host_keys)
    if (hosts.is_object() && !hosts.contains(h.key))
      return fail("missing key \"" + std::string(hosts_key) + "." + std::string(h.key) + "\"");
  return {};
}

Result apply(ReleaseSettings settings, const Json& doc, Source source) {
  if (!doc.is_object()) return fail("must be a JSON object");
  // nlohmann::json keeps its keys sorted, so with several bad keys the first in sort order is
  // reported, not the first in the text.
  for (const auto& [key, value] : doc.items())
    MORVA_TRY(read_key(key, value, source, settings));
  return settings;
}

// Both forms are read the same way: a key given twice is a mistake, not an override.
morva::Result<Json> read_json(std::string_view text) {
  return json_read::parse(text, {.refuse_duplicate_keys = true});
}

Result with_prefix(std::string_view prefix, Result result) {
  if (!result) return fail(std::string(prefix) + result.error().text);
  return result;
}

}  // namespace

bool is_bare_host(std::string_view text) {
  // 253 and 63 are the DNS limits for a whole name and for one label.
  if (text.empty() || text.size() > 253) return false;
  for (auto part : text | std::views::split('.')) {
    std::string_view label(part.begin(), part.end());
    bool chars = std::ranges::all_of(label, [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    });
    // The empty test precedes front() and back(), which need at least one character; it also
    // refuses "a..b" and "a.".
    if (label.empty() || label.size() > 63 || !chars || label.front() == '-' || label.back() == '-')
      return false;
  }
  return true;
}

const Endpoint* ReleaseSettings::resolved(std::string_view host, std::uint16_t port) const {
  // Keys match as exact text, so a host in upper case finds nothing. The pointer returned leads
  // into resolve and is valid only while that map keeps the entry.
  auto it = resolve.find(std::string(host) + ":" + std::to_string(port));
  return it == resolve.end() ? nullptr : &it->second;
}

Result compiled() { return parse_compiled(config_text::get("release-settings.json")); }

Result parse_compiled(std::string_view json_text) {
  constexpr std::string_view prefix = "compiled-in release settings: ";
  auto doc = read_json(json_text);
  if (!doc) return fail(std::string(prefix) + doc.error().text);
  // A document that is not an object goes straight to apply(), which has the fitting message. The
  // check runs before values are read, so a missing key is reported ahead of an invalid one.
  if (doc->is_object())
    if (auto all = require_every_key(*doc); !all) return fail(std::string(prefix) + all.error().text);
  return with_prefix(prefix, apply({}, *doc, Source::compiled));
}

Result apply_overrides(ReleaseSettings base, const Json& file) {
  return with_prefix("release settings: ", apply(std::move(base), file, Source::file));
}

Result apply_override_file(ReleaseSettings base, const std::filesystem::path& file) {
  auto prefix = "settings file " + file.string() + ": ";
  auto text = fs::read_file(file, 1u << 20);
  if (!text) return fail("settings file: " + text.error().text);
  // Duplicate keys are refused at this step; apply_overrides() gets JSON that is already parsed,
  // where a repeated key can no longer be seen.
  auto doc = read_json(*text);
  if (!doc) return fail(prefix + doc.error().text);
  return with_prefix(prefix, apply(std::move(base), *doc, Source::file));
}

}  // namespace morva::release_settings
