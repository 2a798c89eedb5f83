/*
 * Decides which API origin the application may bind to and holds the current mode and binding. A
 * switch to cloud checks the origin, builds a new CloudMode and swaps it in, while readers copy a
 * shared pointer and go on using it after later switches. Mode and binding have separate locks, so
 * reading both takes two separate snapshots. The switching lock is taken before either of them and
 * keeps whole switches from interleaving.
 */
#include "cloud/app_service.h"
#include "cloud/ws_bridge.h"

#include <algorithm>

#include "base/json_read.h"
#include "framework/args.h"

namespace morva::app_service {

Result<> require_secure_url(std::string_view url_text, std::string_view what) {
  auto u = url::parse(url_text);
  if (!u) return fail(std::string(what) + " is not a URL: not an absolute URL");
  if (u->scheme == "https") return {};
  if (u->scheme == "http" && u->host) {
    const std::string& host = *u->host;
    // The parser writes IPv4 hosts as dotted quads and IPv6 hosts in brackets, compressed.
    const bool ipv4 = !host.empty() && std::ranges::all_of(host, [](char c) { return c == '.' || (c >= '0' && c <= '9'); });
    // The prefix test applies only to hosts made of digits and dots; otherwise a name such as
    // "127.example.com" would count as loopback.
    if (host == "localhost" || host == "[::1]" || (ipv4 && host.starts_with("127."))) return {};
  }
  return fail(std::string(what) + " must use https:// (got " + std::string(url_text) + ")");
}

std::vector<std::string> allowed_api_origins(std::span<const std::string> web_domains) {
  std::vector<std::string> out;
  for (const auto& d : web_domains) out.push_back("https://" + d);
  for (const auto& d : web_domains) out.push_back("https://api." + d);
  return out;
}

Result<url::Url> check_api_base(std::string_view text, std::span<const std::string> web_domains) {
  auto base = MORVA_TRY(cloud_mode::parse_api_base(text));
  MORVA_TRY(require_secure_url(base.href(), "api_url"));
  // The whole origin is compared, character for character, so a longer host that merely begins
  // with an allowed one does not match.
  const std::string origin = base.origin();
  const auto allowed = allowed_api_origins(web_domains);
  if (std::ranges::find(allowed, origin) == allowed.end())
    return fail("api_url " + origin + " is not a Drov API origin");
  return base;
}

std::string_view mode_name(AppMode mode) { return mode == AppMode::Cloud ? "cloud" : "none"; }

std::optional<AppMode> parse_mode(std::string_view text) {
  std::string literal;
  literal.reserve(text.size() + 2);
  literal += '"';
  literal += text;
  literal += '"';
  auto value = json_read::parse(literal);
  if (!value || !value->is_string()) return std::nullopt;
  const auto& name = value->get_ref<const std::string&>();
  if (name == "none") return AppMode::None;
  if (name == "cloud") return AppMode::Cloud;
  return std::nullopt;
}

Result<ModeConfig> ModeConfig::from_json(const Json& j) {
  const Json* api_url = nullptr;
  if (j.is_object()) {
    if (auto it = j.find("api_url"); it != j.end()) api_url = &*it;
  } else if (j.is_array()) {
    if (j.size() != 1)
      return fail("invalid length " + std::to_string(j.size()) + ", expected struct ModeConfig with 1 element");
    api_url = &j.front();
  } else {
    return fail(framework::args::mismatch(j, "struct ModeConfig"));
  }
  // Null and absent both leave api_url unset, which set_mode later turns into the built-in origin.
  if (!api_url || api_url->is_null()) return ModeConfig{};
  return ModeConfig{MORVA_TRY(framework::args::read(*api_url, static_cast<std::string*>(nullptr)))};
}

// The origin is built from settings_, since the parameter has been moved from by then; settings_
// must therefore stay declared before builtin_origin_. With no web domains the origin is empty and
// the allowed list too, so a switch to cloud is refused.
MorvaAppService::MorvaAppService(Binding binding)
    : settings_(std::move(binding)),
      builtin_origin_(settings_.web_domains.empty() ? std::string() : "https://api." + settings_.web_domains.front()) {}

Result<> MorvaAppService::set_mode(AppMode mode, const ModeConfig& config) {
  std::lock_guard one_at_a_time(switching_);
  if (mode == AppMode::None) {
    close_link();
    {
      std::unique_lock lock(mode_lock_);
      mode_ = AppMode::None;
    }
    std::shared_ptr<const cloud_mode::CloudMode> old;
    {
      std::unique_lock lock(cloud_lock_);
      old = std::exchange(cloud_, nullptr);
    }
    return {};  // `old` goes here, outside the lock; requests in flight keep their own copy
  }

  // Everything that can fail runs before any state changes: an early return here or from the
  // creation below leaves the old mode and binding in place.
  const auto base = MORVA_TRY(check_api_base(config.api_url.value_or(builtin_origin_), settings_.web_domains));
  replace_binding(MORVA_TRY(cloud_mode::CloudMode::create(base.href(), *settings_.clock, settings_.client_options)));
  // The binding goes in before the mode becomes cloud, and a switch to none changes the mode
  // before dropping the binding. Between the two steps, mode none may thus coexist with a binding,
  // but a switch does not show cloud without one.
  std::unique_lock lock(mode_lock_);
  mode_ = AppMode::Cloud;
  return {};
}

AppMode MorvaAppService::current_mode() const {
  std::shared_lock lock(mode_lock_);
  return mode_;
}

std::shared_ptr<const cloud_mode::CloudMode> MorvaAppService::binding() const {
  std::shared_lock lock(cloud_lock_);
  return cloud_;
}

void MorvaAppService::replace_binding(std::shared_ptr<const cloud_mode::CloudMode> next) {
  {
    std::unique_lock lock(cloud_lock_);
    // Plain assignment could run the old binding's destructor under the exclusive lock and hold up
    // callers of binding().
    cloud_.swap(next);
  }
  // `next` now holds the old binding and is dropped here, outside the lock.
}

void MorvaAppService::close_link() { ws_bridge::close(*ws); }

}  // namespace morva::app_service
