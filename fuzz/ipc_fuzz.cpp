// Random command names, window labels, origins, content types and bodies through the access
// check, the call decoder and the argument readers. Beyond not crashing: a page that is not the
// application's own can call nothing, a body that is not typed JSON stays the bytes it was,
// decoded JSON writes the same text once read back, an argument never decodes from bytes, and the
// push conversations that survive cleaning have the shapes the cleaning promises.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/utf8.h"
#include "cloud/push.h"
#include "config/acl.h"
#include "framework/args.h"
#include "framework/json.h"
#include "shell/commands.h"

namespace {

const morva::framework::AccessTable& table() {
  static const auto t = *morva::acl::access_table();
  return t;
}

// Splits the input at NUL bytes into up to six fields.
std::string_view field(std::string_view& rest) {
  auto cut = rest.find('\0');
  auto f = rest.substr(0, cut);
  rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
  return f;
}

// A title is trimmed, then cut to 120 characters: it starts with no white space and ends with
// none unless the cut fell just after a space.
bool trimmed_then_cut(std::string_view title) {
  constexpr std::size_t max_chars = 120;
  const auto trimmed = morva::utf8::trim_white_space(title);
  if (trimmed.empty() || trimmed.data() != title.data()) return false;
  std::size_t chars = 0;
  for (std::size_t at = 0; at < title.size(); ++chars) morva::utf8::next(title, at);
  return chars < max_chars ? trimmed.size() == title.size() : chars == max_chars;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  auto cmd = field(rest), window = field(rest), webview = field(rest), origin = field(rest), type = field(rest),
       payload = rest;
  using morva::framework::Bytes;

  bool allowed = table().allows(cmd, window, webview, origin);
  if (allowed && (origin != morva::framework::kAppOrigin || window.empty() || webview.empty())) std::abort();
  (void)morva::commands::find(cmd);

  morva::framework::InvokeRequest call;
  call.cmd = std::string(cmd);
  call.headers.add("content-type", std::string(type));
  call.headers.add("morva-request", std::string(payload.substr(0, 64)));
  auto decoded = morva::framework::decode_call(call.headers, Bytes(payload.begin(), payload.end()), &call.repeated_keys);
  if (!decoded) {
    if (!decoded.error().text.starts_with("the call's arguments are not valid JSON: ")) std::abort();
    return 0;
  }
  call.payload = std::move(*decoded);
  if (const auto* bytes = call.bytes(); bytes && !std::ranges::equal(*bytes, payload, {}, {}, [](char c) {
                                                   return static_cast<std::uint8_t>(c);
                                                 }))
    std::abort();
  if (const auto* json = call.json()) {
    // Written once and read back, it writes the same text (numbers out of range are already
    // null after the first writing).
    const std::string text = morva::dump_json(*json);
    auto again = morva::framework::decode_call(call.headers, Bytes(text.begin(), text.end()));
    if (!again || !std::holds_alternative<morva::Json>(*again) || morva::dump_json(std::get<morva::Json>(*again)) != text)
      std::abort();
  }

  if (const auto* json = call.json(); json && json->is_object() && json->contains("entries")) {
    auto tags = morva::push::read_tags(json->at("entries"), "/entries", call.repeated_keys);
    if (tags) {
      const auto given = tags->size();
      auto cleaned = morva::push::clean_tags(std::move(*tags));
      if (cleaned.has_value() == (given > morva::push::kMaxEntries)) std::abort();
      for (const auto& t : cleaned.value_or(std::vector<morva::push::PushTag>{})) {
        if (!morva::push::valid_tag(t.tag) || !morva::push::valid_route(t.route) || !trimmed_then_cut(t.title))
          std::abort();
        if (t.group_id.has_value() == t.members.empty() || t.members.size() > 1000) std::abort();
      }
    }
  }

  for (const char* key : {"mode", "count", "sound", "pending"}) {
    auto s = morva::framework::args::required<std::string>(call, key);
    auto n = morva::framework::args::required<std::uint32_t>(call, key);
    auto b = morva::framework::args::optional<bool>(call, key);
    if ((s || n || (b && *b)) && call.bytes()) std::abort();
  }
  (void)morva::framework::args::byte_body(call);
  (void)morva::framework::args::raw_header(call, "morva-request");
  return 0;
}
