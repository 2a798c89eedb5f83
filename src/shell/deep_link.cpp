/*
 * Turns a URL opened with the program into a sign-in delivery or a page route, and drops the rest
 * with a warning. Sign-in returns are tried first; other text is parsed and matched by scheme
 * against a short list of web paths or document hosts. An accepted route is both kept in a
 * one-place slot and emitted as an event, so a page that was not listening yet can still fetch it
 * with the take command. Taking it empties the slot.
 */
#include "shell/deep_link.h"

#include <array>

#include "config/release_settings.h"
#include "identity/native_signin.h"
#include "shell/menu.h"

namespace morva::deep_link {

namespace {

// Query and fragment bytes a route may carry on to the page.
bool route_safe(std::string_view text) {
  // Percent-encoded text passes, since "a%20b" is all printable ASCII; a raw space (0x20) or a
  // byte of a multi-byte UTF-8 character fails.
  for (unsigned char c : text)
    if (c < 0x21 || c > 0x7e || c == '"' || c == '<' || c == '>' || c == '\\' || c == '`') return false;
  return true;
}

// Entries carry no trailing slash because web_route strips slashes before the lookup; one written
// with a slash would never match.
constexpr std::array<std::string_view, 5> kWebRoutes = {"/join", "/invite", "/invite/space", "/link",
                                                        "/devices/add"};

}  // namespace

bool is_space_id(std::string_view id) {
  // The bounds count the four-byte prefix: 5 is "spc_" and one more byte, 128 is the prefix and
  // 124.
  if (id.size() < 5 || id.size() > 128 || !id.starts_with("spc_")) return false;
  // The bytes are read as unsigned because std::isalnum is undefined for negative values other
  // than EOF.
  for (unsigned char c : id.substr(4))
    if (!std::isalnum(c) && c != '.' && c != '_' && c != '-') return false;
  return true;
}

// Without a "?" or "#" the search gives npos, and substr then keeps the whole text.
std::string redacted(std::string_view url) { return std::string(url.substr(0, url.find_first_of("?#"))); }

std::optional<std::string> web_route(const url::Url& link, std::string_view host1, std::string_view host2) {
  if (!link.host || (*link.host != host1 && *link.host != host2)) return std::nullopt;
  if (link.port || !link.username.empty() || !link.password.empty() || link.opaque_path) return std::nullopt;
  // "/join", "/join/" and "/join//" all end up as "/join"; a bare "/" becomes empty and matches no
  // entry.
  std::string_view path = link.path;
  while (path.ends_with('/')) path.remove_suffix(1);
  // The whole path must match, so "/join/x" is refused.
  auto entry = std::ranges::find(kWebRoutes, path);
  if (entry == kWebRoutes.end()) return std::nullopt;
  std::string route = std::string(*entry) + "/";
  // A query that is present but empty is dropped, so "/join?" gives "/join/".
  if (link.query && !link.query->empty()) {
    if (!route_safe(*link.query)) return std::nullopt;
    route += "?" + *link.query;
  }
  if (link.fragment && !link.fragment->empty()) {
    if (!route_safe(*link.fragment)) return std::nullopt;
    route += "#" + *link.fragment;
  }
  // Measured on the finished route, with the added slash, "?" and "#" included; exactly 2048 bytes
  // still pass.
  if (route.size() > kMaxWebRoute) return std::nullopt;
  return route;
}

std::optional<std::string> document_route(const url::Url& link) {
  if (!link.host || (*link.host != "docs" && *link.host != "sheets" && *link.host != "books")) return std::nullopt;
  if (link.opaque_path || (!link.path.empty() && link.path != "/")) return std::nullopt;
  std::optional<std::string> id;
  for (auto& [key, value] : url::parse_form_urlencoded(link.query.value_or(""))) {
    // Refuses a second "id" as well as other keys, so no choice between two values arises.
    if (key != "id" || id) return std::nullopt;
    id = std::move(value);
  }
  // A missing id opens the bare route, such as "/docs/", while "?id=" holds an empty id and is
  // refused below.
  if (!id) return "/" + *link.host + "/";
  if (!is_space_id(*id)) return std::nullopt;
  // The decoded id goes in without escaping, which works because is_space_id admits only
  // characters that need none in a query.
  return "/" + *link.host + "/?id=" + *id;
}

std::optional<std::string> route(std::string_view text, std::string_view host1, std::string_view host2) {
  auto link = url::parse(text);
  if (!link) return std::nullopt;
  if (link->scheme == "https") return web_route(*link, host1, host2);
  if (link->scheme == "morva") return document_route(*link);
  return std::nullopt;
}

std::vector<std::string> payload_urls(const Json& payload) {
  if (!payload.is_array()) return {};
  std::vector<std::string> urls;
  for (const auto& url : payload) {
    if (!url.is_string()) return {};
    urls.push_back(url.get<std::string>());
  }
  return urls;
}

void open(framework::App& app, std::string_view text) {
  // Comes before routing and returns, so a sign-in return reaches neither the pending slot nor the
  // warning below.
  if (auto signin = auth_callback(text)) {
    native_signin::deliver(app, signin->first, signin->second);
    return;
  }

  // Without settings no web host matches (an https URL always has a host); document links
  // still route.
  std::string_view host1, host2;
  const auto settings = app.state<release_settings::ReleaseSettings>();
  if (settings) {
    host1 = (*settings)->web_domain;
    host2 = (*settings)->work_web_domain;
  }
  // The qualifier is needed: the variable declared here is also called route and hides the
  // function.
  const auto route = deep_link::route(text, host1, host2);
  if (!route) {
    app.warn({"morva_app::deep_link", "ignored a deep link that is not an app route", {{"link", redacted(text)}}});
    return;
  }

  // Filled before the event goes out, so a page that answers the event by taking the route finds
  // it. A newer link replaces one not yet taken.
  if (auto pending = app.state<PendingRoute>()) (*pending)->slot.with([&](auto& slot) { slot = *route; });
  app.emit("morva://navigate", *route);
  menu::show_main(app);
}

std::optional<std::string> take_pending_route(PendingRoute& pending) {
  // Reading and clearing happen under one hold of the lock, so two takers cannot both get the same
  // route.
  return pending.slot.with([](auto& slot) { return std::exchange(slot, std::nullopt); }).value_or(std::nullopt);
}

void take_pending_route_command(framework::App& app, const framework::InvokeRequest&,
                                const framework::Responder& responder) {
  auto pending = app.state<PendingRoute>();
  // Missing state is an error for the page, while an empty slot is a normal answer of null.
  if (!pending) return responder.reject(pending.error().text);
  auto route = take_pending_route(**pending);
  responder.resolve(route ? Json(*route) : Json(nullptr));
}

}  // namespace morva::deep_link
