/*
 * Checks an API origin once and then keeps requests on it. create validates the text through
 * parse_api_base, then builds an HTTP client and a cookie jar that the client and the binding
 * share, so cookies stored by a reply show up in cookie_header. resolve turns a path from the page
 * into a full URL and compares the parsed result with the stored base; its refusals show the path
 * through quoted. allowed_headers works alone, on the page's headers only.
 */
#include "cloud/cloud_mode.h"

#include <algorithm>
#include <cstdio>

#include "base/utf8.h"

namespace morva::cloud_mode {

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const char32_t c = utf8::next(text, i);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (utf8::is_control(c)) {
          char escaped[16];
          std::snprintf(escaped, sizeof escaped, "\\u{%x}", static_cast<unsigned>(c));
          out += escaped;
        } else {
          utf8::append(out, c);
        }
    }
  }
  return out + "\"";
}

namespace {

std::unexpected<RequestError> refuse(std::string_view reason, std::string_view path) {
  return std::unexpected(RequestError{RequestError::Kind::Refused, std::string(reason) + ": " + quoted(path)});
}

}  // namespace

std::vector<http_client::Header> allowed_headers(const std::optional<std::vector<http_client::Header>>& map) {
  std::vector<http_client::Header> kept;
  if (!map) return kept;
  for (const auto& [name, value] : *map) {
    bool control = false;
    // Decodes whole characters and stops at the first control one. A carriage return or line feed
    // let through here could end the header line and start another.
    for (std::size_t i = 0; i < value.size() && !control;) control = utf8::is_control(utf8::next(value, i));
    if (control) continue;
    std::string lower = name;
    std::ranges::transform(lower, lower.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    // An empty content-type is kept, while an empty x-pq-sid is dropped.
    if (lower == "content-type" && value.size() <= 128) {
      kept.emplace_back(std::move(lower), value);
    } else if (lower == "x-pq-sid" && !value.empty() && value.size() <= 128 &&
               std::ranges::all_of(value, [](char c) {
                 return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
               })) {
      kept.emplace_back(std::move(lower), value);
    }
  }
  // Names that differ only in case both survive as separate entries; sorting makes the result
  // independent of the order they came in.
  std::ranges::sort(kept);
  return kept;
}

Result<url::Url> parse_api_base(std::string_view text) {
  auto u = url::parse(utf8::trim_white_space(text));
  if (!u) return fail("api_url is not a URL: not an absolute URL");
  if ((u->scheme != "https" && u->scheme != "http") || !u->host || u->host->empty())
    return fail("api_url must be an http(s) origin (got " + std::string(text) + ")");
  // resolve refuses a target that has a user name or password, so the base must not hold either.
  if (!u->username.empty() || !u->password.empty() || u->path != "/" || u->query || u->fragment)
    return fail("api_url must be an origin with no path, query or credentials (got " + std::string(text) + ")");
  return std::move(*u);
}

Result<std::shared_ptr<const CloudMode>> CloudMode::create(std::string_view text,
                                                                               const task::Clock& clock,
                                                                               http_client::Options options) {
  auto base = MORVA_TRY(parse_api_base(text));
  // These settings overwrite what the caller passed. A followed redirect could leave the origin
  // that resolve has checked.
  options.follow_redirects = false;
  options.connect_timeout = kConnectTimeout;
  options.read_timeout = kReadTimeout;
  options.total_timeout = std::chrono::milliseconds::zero();
  auto jar = std::make_shared<cookie_jar::Jar>(clock);
  options.cookies = jar;
  auto client = http_client::Client::make(std::move(options));
  if (!client) return fail("http client: " + client.error().text);
  return std::make_shared<const CloudMode>(std::move(base), std::move(*client), std::move(jar));
}

std::optional<std::string> CloudMode::cookie_header() const {
  auto value = jar_->header_for(base_);
  if (!value || !cloud_transport::visible_text(*value)) return std::nullopt;
  return value;
}

std::string CloudMode::ws_url() const {
  const std::string origin = base_.origin();
  // Cutting 8 or 7 characters removes exactly the scheme and its slashes, leaving the host and
  // port.
  if (origin.starts_with("https://")) return "wss://" + origin.substr(8) + "/ws";
  if (origin.starts_with("http://")) return "ws://" + origin.substr(7) + "/ws";
  return origin + "/ws";
}

std::expected<url::Url, RequestError> CloudMode::resolve(std::string_view path) const {
  if (path.empty() || path.front() != '/') return refuse("target must be a path starting with /", path);
  // A URL parser reads a leading // as the start of a new host, not as a path on the base.
  if (path.size() > 1 && path.starts_with("//")) return refuse("target must not start with //", path);
  if (path.find('\\') != std::string_view::npos) return refuse("target must not contain a backslash", path);
  // URL parsers drop tabs and newlines, so a tab between two slashes would get past the // test
  // above and then vanish.
  for (std::size_t i = 0; i < path.size();)
    if (utf8::is_control(utf8::next(path, i))) return refuse("target must not contain control characters", path);
  // Only the part before the first ? or # is searched: /a?x=@b passes, /a@b is refused.
  if (path.substr(0, path.find_first_of("?#")).find('@') != std::string_view::npos)
    return refuse("target path must not contain @", path);
  auto target = url::parse(path, &base_);
  if (!target) return refuse("target is not a valid path (not a URL path)", path);
  // Compares the parsed result, not the text, so it holds whatever form the path took.
  if (target->scheme != base_.scheme || target->host != base_.host || target->port != base_.port ||
      !target->username.empty() || !target->password.empty())
    return refuse("target leaves the API origin", path);
  return std::move(*target);
}

}  // namespace morva::cloud_mode
