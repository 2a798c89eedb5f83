// Random command names, window labels, origins and payloads through the access check and the
// argument decoder. Beyond not crashing: a page that is not the application's own can call
// nothing, and a call that decodes never does so from a bytes payload.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/acl.h"
#include "framework/args.h"
#include "shell/commands.h"

namespace {

const morva::framework::AccessTable& table() {
  static const auto t = *morva::acl::access_table();
  return t;
}

// Splits the input at NUL bytes into up to five fields.
std::string_view field(std::string_view& rest) {
  auto cut = rest.find('\0');
  auto f = rest.substr(0, cut);
  rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  auto cmd = field(rest), window = field(rest), webview = field(rest), origin = field(rest), payload = rest;

  bool allowed = table().allows(cmd, window, webview, origin);
  if (allowed && origin != morva::framework::kAppOrigin) std::abort();
  (void)morva::commands::find(cmd);

  morva::framework::InvokeRequest call;
  call.cmd = std::string(cmd);
  auto json = morva::Json::parse(payload, nullptr, false);
  if (json.is_discarded())
    call.payload = morva::framework::Bytes(payload.begin(), payload.end());
  else
    call.payload = std::move(json);
  call.headers.add("morva-request", std::string(payload.substr(0, 64)));

  for (const char* key : {"mode", "count", "sound", "pending"}) {
    auto s = morva::framework::args::required<std::string>(call, key);
    auto n = morva::framework::args::required<std::uint32_t>(call, key);
    auto b = morva::framework::args::optional<bool>(call, key);
    if ((s || n || (b && *b)) && call.bytes()) std::abort();
  }
  (void)morva::commands::byte_body(call);
  (void)morva::commands::raw_header(call, "morva-request");
  return 0;
}
