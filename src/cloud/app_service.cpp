#include "cloud/app_service.h"

#include <algorithm>

#include "cloud/cloud_mode.h"

namespace morva::app_service {

std::expected<void, std::string> require_secure_url(std::string_view url_text, std::string_view what) {
  auto u = url::parse(url_text);
  if (!u) return std::unexpected(std::string(what) + " is not a URL: not an absolute URL");
  if (u->scheme == "https") return {};
  if (u->scheme == "http" && u->host) {
    const std::string& host = *u->host;
    // The parser writes IPv4 hosts as dotted quads and IPv6 hosts in brackets, compressed.
    const bool ipv4 = !host.empty() && std::ranges::all_of(host, [](char c) { return c == '.' || (c >= '0' && c <= '9'); });
    if (host == "localhost" || host == "[::1]" || (ipv4 && host.starts_with("127."))) return {};
  }
  return std::unexpected(std::string(what) + " must use https:// (got " + std::string(url_text) + ")");
}

std::vector<std::string> allowed_api_origins(std::span<const std::string> web_domains) {
  std::vector<std::string> out;
  for (const auto& d : web_domains) out.push_back("https://" + d);
  for (const auto& d : web_domains) out.push_back("https://api." + d);
  return out;
}

std::expected<url::Url, std::string> check_api_base(std::string_view text, std::span<const std::string> web_domains) {
  auto base = cloud_mode::parse_api_base(text);
  if (!base) return std::unexpected(base.error());
  if (auto secure = require_secure_url(base->href(), "api_url"); !secure) return std::unexpected(secure.error());
  const std::string origin = base->origin();
  const auto allowed = allowed_api_origins(web_domains);
  if (std::ranges::find(allowed, origin) == allowed.end())
    return std::unexpected("api_url " + origin + " is not a Drov API origin");
  return std::move(*base);
}

}  // namespace morva::app_service
