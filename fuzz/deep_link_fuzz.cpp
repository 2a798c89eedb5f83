// The deep-link readers on any input: the deep-link plugin's new-URL payload (JSON text, read
// as outside JSON is), or the input itself as one URL when it is not JSON. Beyond not crashing:
// every answer is the same on a second read; an accepted route is one of the page's routes with
// a query and fragment of printable ASCII, and read back as a link it gives itself; a sign-in
// return rebuilt from its two tokens gives them again; a redacted link is a prefix without
// query or fragment.

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json_read.h"
#include "shell/deep_link.h"

namespace {

namespace deep_link = morva::deep_link;

// The second web host is an international name, so links may write it in either form.
constexpr std::string_view kHost1 = "drov.example";
constexpr std::string_view kHost2 = "xn--drv-tna.example";

void check(bool ok, const char* what, std::string_view url) {
  if (ok) return;
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(url.size()), url.data());
  std::abort();
}

bool is_token(std::string_view s) {
  if (s.size() != 43) return false;
  for (const unsigned char c : s)
    if (!std::isalnum(c) && c != '-' && c != '_') return false;
  return true;
}

// The link that names `route` again: a document link, or a web link on the first host.
std::string link_of(std::string_view route) {
  for (const std::string_view host : {"/docs/", "/sheets/", "/books/"})
    if (route.starts_with(host)) return "morva:/" + std::string(route);
  return "https://" + std::string(kHost1) + std::string(route);
}

bool well_formed(std::string_view route) {
  static constexpr std::string_view kPages[] = {"/join/", "/invite/", "/invite/space/", "/link/", "/devices/add/",
                                                "/docs/", "/sheets/", "/books/"};
  bool known = false;
  for (const std::string_view page : kPages)
    known |= route.starts_with(page) && (route.size() == page.size() || route[page.size()] == '?' ||
                                         route[page.size()] == '#');
  if (!known || route.size() > deep_link::kMaxWebRoute) return false;
  for (const unsigned char c : route)
    if (c < 0x21 || c > 0x7e || c == '"' || c == '<' || c == '>' || c == '\\' || c == '`') return false;
  return true;
}

void check_url(const std::string& url) {
  const auto route = deep_link::route(url, kHost1, kHost2);
  check(route == deep_link::route(url, kHost1, kHost2), "route changes on a second read", url);
  if (route) {
    check(well_formed(*route), "accepted route is not well formed", url);
    check(deep_link::route(link_of(*route), kHost1, kHost2) == route, "route read back gives another route", url);
  }

  const auto signin = deep_link::auth_callback(url);
  check(signin == deep_link::auth_callback(url), "sign-in return changes on a second read", url);
  if (signin) {
    check(!route, "a sign-in return is also a route", url);
    check(is_token(signin->first) && is_token(signin->second), "sign-in tokens are not token-shaped", url);
    const auto again =
        deep_link::auth_callback("inc.drov.morva:/auth/identity?flow=" + signin->first + "&code=" + signin->second);
    check(again == signin, "rebuilt sign-in return gives other tokens", url);
  }

  const std::string cut = deep_link::redacted(url);
  check(url.starts_with(cut) && cut.find_first_of("?#") == std::string::npos, "redacted link keeps too much", url);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto payload = morva::json_read::parse(input);
  if (!payload) {
    check_url(std::string(input));
    return 0;
  }
  const auto urls = deep_link::payload_urls(*payload);
  check(urls.empty() || (payload->is_array() && urls.size() == payload->size()), "payload read in part", input);
  for (const auto& url : urls) check_url(url);
  return 0;
}
