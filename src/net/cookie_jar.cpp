/*
 * An in-memory cookie store after RFC 6265. A Set-Cookie value is parsed against the URL it came
 * from into a Cookie, or ignored; insert then replaces or adds it and evicts the oldest when a
 * limit is passed. For a request, header_for picks the cookies that match host, path and scheme
 * and joins them into one header. The entries are reached only through state_.with, and the
 * operations that read or add cookies first drop the expired ones. When state_.with yields
 * nothing, the readers answer as an empty jar would.
 */
#include "net/cookie_jar.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <tuple>

#include "base/ascii.h"
#include "task/clock.h"

namespace morva::cookie_jar {

using namespace std::chrono;

namespace {

// Besides bounding dates, kEarliest serves as the expiry of a cookie that must go at once, and
// kLatest as the cap for lifetimes too long to represent.
constexpr Time kEarliest = sys_days(year(1601) / January / 1);
constexpr Time kLatest = sys_days(year(9999) / December / 31) + hours(23) + minutes(59) + seconds(59);

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The RFC trims WSP only: space and tab.
std::string_view trim_wsp(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Domains are compared byte for byte later on, so a Domain attribute is lowered before it is kept.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii::lower(c);
  return out;
}

// ---------------------------------------------------------------------------------------------
// 5.1.1 dates

bool is_delimiter(unsigned char c) {
  // The colon (0x3A) falls between two of these ranges on purpose of the grammar: "08:49:37" has
  // to stay one token for read_time.
  return c == 0x09 || (c >= 0x20 && c <= 0x2F) || (c >= 0x3B && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
         (c >= 0x7B && c <= 0x7E);
}

// `min`..`max` digits at the front of `token`, followed by its end or a non-digit; the digits'
// value and what follows them.
std::optional<std::pair<int, std::string_view>> leading_number(std::string_view token, std::size_t min,
                                                               std::size_t max) {
  // All digits are counted before any is converted, so a run longer than `max` is refused, not
  // cut: with 1 to 2 digits, "12th" gives 12 and "th", while "123" gives nothing. The callers'
  // `max` of at most 4 also keeps the int from overflowing.
  std::size_t n = 0;
  while (n < token.size() && is_digit(token[n])) ++n;
  if (n < min || n > max) return std::nullopt;
  int value = 0;
  for (std::size_t i = 0; i < n; ++i) value = value * 10 + (token[i] - '0');
  return std::pair{value, token.substr(n)};
}

// hms-time = time-field ":" time-field ":" time-field, then the end or a non-digit.
std::optional<std::array<int, 3>> read_time(std::string_view token) {
  // "08:49:37GMT" gives {8, 49, 37}; what follows the last field is ignored. Ranges are left to
  // parse_date, so "99:99:99" passes here.
  std::array<int, 3> fields{};
  for (std::size_t i = 0; i < 3; ++i) {
    auto field = leading_number(token, 1, 2);
    if (!field) return std::nullopt;
    fields[i] = field->first;
    token = field->second;
    if (i < 2) {
      if (token.empty() || token.front() != ':') return std::nullopt;
      token.remove_prefix(1);
    }
  }
  return fields;
}

std::optional<unsigned> read_month(std::string_view token) {
  static constexpr std::array<std::string_view, 12> names{"jan", "feb", "mar", "apr", "may", "jun",
                                                          "jul", "aug", "sep", "oct", "nov", "dec"};
  // Only the first three letters count, in either case: "September" is 9.
  if (token.size() < 3) return std::nullopt;
  for (unsigned i = 0; i < names.size(); ++i)
    if (ascii::iequals(token.substr(0, 3), names[i])) return i + 1;
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Matching

bool is_ip_address(std::string_view host) {
  // A bracket opens an IPv6 literal.
  if (host.starts_with('[')) return true;
  // The URL parser turns every host whose last label is a number into a dotted quad, or fails.
  const auto last = host.substr(host.rfind('.') + 1);
  // Without a dot, rfind gives npos and npos + 1 wraps to 0, so the whole host is taken as its
  // last label.
  return !last.empty() && std::ranges::all_of(last, is_digit);
}

// 5.1.3
bool domain_match(std::string_view host, std::string_view domain) {
  // "a.example.com" matches "example.com", but "badexample.com" does not, as the character before
  // the suffix must be a dot. The size test comes first to keep that index from wrapping. An IP
  // address matches only itself, never by suffix.
  if (host == domain) return true;
  return host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.' &&
         !is_ip_address(host);
}

// 5.1.4
std::string default_path(std::string_view path) {
  // The directory of the request path, without its last slash: "/a/b" and "/a/" give "/a", "/a"
  // gives "/".
  if (path.empty() || path.front() != '/') return "/";
  const auto slash = path.rfind('/');
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

// Matches whole segments: "/docs" covers "/docs/x" but not "/docsearch". Indexing at
// cookie_path.size() stays in range because equal paths have already returned, so the request path
// is longer here.
bool path_match(std::string_view request_path, std::string_view cookie_path) {
  if (request_path == cookie_path) return true;
  if (!request_path.starts_with(cookie_path)) return false;
  return cookie_path.ends_with('/') || request_path[cookie_path.size()] == '/';
}

// Callers dereference url.host right after this test, so the host check must stay part of it.
bool carries_cookies(const url::Url& u) {
  return (u.scheme == "http" || u.scheme == "https" || u.scheme == "ws" || u.scheme == "wss") && u.host &&
         !u.host->empty();
}

bool is_secure(const url::Url& u) { return u.scheme == "https" || u.scheme == "wss"; }

// A control character (tab aside) could not go back out in a Cookie header: a line break would
// end it and start another.
bool sendable(std::string_view name, std::string_view value) {
  // The cast matters where char is signed: bytes from 0x80 up would be negative and count as
  // control characters.
  const auto control = [](char c) { return (static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F; };
  return std::ranges::none_of(name, control) && std::ranges::none_of(value, control);
}

// A cookie ends at its expiry second, not after it; one without an expiry does not run out.
bool expired(const Cookie& c, Time now) { return c.expiry && *c.expiry <= now; }

// Creation times are whole seconds, so cookies stored within the same second are told apart by
// their order number.
bool older(const auto& a, const auto& b) {
  return std::tie(a.cookie.creation, a.order) < std::tie(b.cookie.creation, b.order);
}

// ---------------------------------------------------------------------------------------------
// 5.2 and 5.3 steps 2 to 9: the cookie a Set-Cookie value makes, or nothing when it is ignored.

std::optional<Time> max_age_expiry(std::string_view value, Time now) {
  // Nothing means the attribute is ignored, and an earlier valid Max-Age stays in force.
  if (value.empty() || !(is_digit(value.front()) || value.front() == '-')) return std::nullopt;
  const bool negative = value.front() == '-';
  const auto digits = negative ? value.substr(1) : value;
  if (digits.empty() || !std::ranges::all_of(digits, is_digit)) return std::nullopt;
  // Any negative number, "-0" included, expires the cookie at once.
  if (negative) return kEarliest;
  const auto room = duration_cast<seconds>(kLatest - now).count();
  std::uint64_t delta = 0;
  const auto result = std::from_chars(digits.data(), digits.data() + digits.size(), delta);
  // Compared with the seconds left before kLatest, so the addition below cannot overflow. A number
  // too big for 64 bits also ends here: it is all digits, hence merely a very long lifetime.
  if (room <= 0 || result.ec == std::errc::result_out_of_range || delta >= static_cast<std::uint64_t>(room))
    return kLatest;
  if (delta == 0) return kEarliest;
  return now + seconds(delta);
}

std::optional<Cookie> parse_set_cookie(const url::Url& request_url, std::string_view text, Time now) {
  if (text.size() > kMaxSetCookie) return std::nullopt;
  const auto semicolon = text.find(';');
  const auto pair = text.substr(0, semicolon);
  // The leading ";" is kept so that each round of the loop can drop exactly one: "a=1; Path=/x;
  // Secure" splits into "a=1" and "; Path=/x; Secure".
  auto attributes = semicolon == std::string_view::npos ? std::string_view() : text.substr(semicolon);
  const auto eq = pair.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  const auto name = trim_wsp(pair.substr(0, eq));
  // Split at the first "=" only, so "a=b=c" is the name "a" with the value "b=c". An empty value
  // is allowed, an empty name is not.
  const auto value = trim_wsp(pair.substr(eq + 1));
  if (name.empty() || name.size() + value.size() > kMaxNameValue || !sendable(name, value)) return std::nullopt;

  // When an attribute is repeated the last usable one wins; unknown ones fall through the chain
  // unnoticed.
  std::optional<Time> max_age, expires;
  std::optional<std::string> domain, path;
  bool secure = false, http_only = false;
  while (!attributes.empty()) {
    attributes.remove_prefix(1);  // the ";"
    const auto next = attributes.find(';');
    const auto av = attributes.substr(0, next);
    attributes = next == std::string_view::npos ? std::string_view() : attributes.substr(next);
    const auto av_eq = av.find('=');
    const auto av_name = trim_wsp(av.substr(0, av_eq));
    const auto av_value = av_eq == std::string_view::npos ? std::string_view() : trim_wsp(av.substr(av_eq + 1));
    if (ascii::iequals(av_name, "expires")) {
      // A date that cannot be read leaves any earlier Expires as it was.
      if (auto t = parse_date(av_value)) expires = std::clamp(*t, kEarliest, kLatest);
    } else if (ascii::iequals(av_name, "max-age")) {
      if (auto t = max_age_expiry(av_value, now)) max_age = t;
    } else if (ascii::iequals(av_name, "domain")) {
      // An empty Domain is skipped and does not cancel an earlier one.
      if (av_value.empty()) continue;
      domain = lower(av_value.starts_with('.') ? av_value.substr(1) : av_value);
    } else if (ascii::iequals(av_name, "path")) {
      // Unlike Domain, an empty or relative Path does replace an earlier one, with the default
      // path.
      path = av_value.empty() || av_value.front() != '/' ? default_path(request_url.path) : std::string(av_value);
    } else if (ascii::iequals(av_name, "secure")) {
      secure = true;
    } else if (ascii::iequals(av_name, "httponly")) {
      http_only = true;
    }
  }

  const std::string& host = *request_url.host;
  Cookie cookie;
  cookie.name = std::string(name);
  cookie.value = base::SecretBytes(value);
  // Max-Age beats Expires, whichever came first.
  cookie.expiry = max_age ? max_age : expires;
  std::string cookie_domain = domain.value_or("");
  // No public suffix list: a single label stands for one.
  if (!cookie_domain.empty() && cookie_domain.find('.') == std::string::npos) {
    // From "example.com", "Domain=com" refuses the cookie. From "localhost", "Domain=localhost" is
    // accepted but cleared, which makes the cookie host-only below.
    if (cookie_domain != host) return std::nullopt;
    cookie_domain.clear();
  }
  if (!cookie_domain.empty()) {
    // A domain that does not cover the sending host loses the whole cookie; it is not narrowed to
    // the host.
    if (!domain_match(host, cookie_domain)) return std::nullopt;
    cookie.host_only = false;
    cookie.domain = std::move(cookie_domain);
  } else {
    cookie.host_only = true;
    cookie.domain = host;
  }
  cookie.path = path ? std::move(*path) : default_path(request_url.path);
  cookie.secure = secure;
  cookie.http_only = http_only;
  cookie.creation = now;
  return cookie;
}

}  // namespace

// Splits the text at delimiters and gives each token to the first open slot it fits, trying time,
// day, month, then year. In "Sun, 06 Nov 1994 08:49:37 GMT", "Sun" fits nothing, "06" is the day,
// "Nov" the month, and "1994" has too many digits for a day and becomes the year. The order
// decides "06-Nov-94": the first short number is the day, so 94 is left for the year.
std::optional<Time> parse_date(std::string_view text) {
  std::optional<std::array<int, 3>> time;
  std::optional<int> day, year_value;
  std::optional<unsigned> month_value;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_delimiter(static_cast<unsigned char>(text[i]))) ++i;
    const auto start = i;
    while (i < text.size() && !is_delimiter(static_cast<unsigned char>(text[i]))) ++i;
    const auto token = text.substr(start, i - start);
    if (token.empty()) break;
    if (!time) {
      if ((time = read_time(token))) continue;
    }
    if (!day) {
      if (auto d = leading_number(token, 1, 2)) {
        day = d->first;
        continue;
      }
    }
    if (!month_value) {
      if ((month_value = read_month(token))) continue;
    }
    if (!year_value) {
      if (auto y = leading_number(token, 2, 4)) year_value = y->first;
    }
  }
  if (!time || !day || !month_value || !year_value) return std::nullopt;
  int y = *year_value;
  // Two-digit years: 94 becomes 1994 and 69 becomes 2069. A three-digit year stays as it is and
  // fails the 1601 test below.
  if (y >= 70 && y <= 99) y += 1900;
  else if (y >= 0 && y <= 69) y += 2000;
  const auto [h, m, s] = *time;
  if (*day < 1 || *day > 31 || y < 1601 || h > 23 || m > 59 || s > 59) return std::nullopt;
  const year_month_day date{year(y), month(*month_value), std::chrono::day(static_cast<unsigned>(*day))};
  // Catches days the month does not have, such as 31 February, which the range test lets through.
  if (!date.ok()) return std::nullopt;
  return sys_days(date) + hours(h) + minutes(m) + seconds(s);
}

// The values are given by position, so they must stay in the order Cookie expects.
Cookie Cookie::clone() const {
  return Cookie{name, value.clone(), domain, path, host_only, secure, http_only, expiry, creation};
}

Jar::Jar(const task::Clock& clock) : clock_(clock) {}

// Cut to whole seconds, the resolution of cookie dates and of Max-Age.
Time Jar::now() const { return floor<seconds>(clock_.wall_now()); }

void Jar::drop_expired(State& state, Time now) {
  std::erase_if(state.entries, [&](const Entry& e) { return expired(e.cookie, now); });
}

// 5.3 steps 11 and 12, then the limits. A stored cookie takes the creation time and place of
// the one it replaces; a restored one keeps its own creation time.
void Jar::insert(State& state, Cookie cookie, Time now, bool keep_creation) {
  // Name, domain and path together identify a cookie; the host-only flag is not part of that, so a
  // host-only cookie and a domain cookie can replace each other.
  auto& entries = state.entries;
  const auto old = std::ranges::find_if(entries, [&](const Entry& e) {
    return e.cookie.name == cookie.name && e.cookie.domain == cookie.domain && e.cookie.path == cookie.path;
  });
  if (old != entries.end()) {
    if (keep_creation) cookie.creation = old->cookie.creation;
    // Copied before the erase, which invalidates `old`.
    const auto order = old->order;
    entries.erase(old);
    // This is how a server deletes a cookie: an expired one removes its predecessor and is not
    // stored itself.
    if (expired(cookie, now)) return;
    entries.push_back({std::move(cookie), order});
  } else {
    if (expired(cookie, now)) return;
    entries.push_back({std::move(cookie), state.next_order++});
  }
  // Both branches have just appended, or returned, so the last entry is the new cookie.
  const std::string domain = entries.back().cookie.domain;
  // One call adds at most one entry, so evicting one is enough to get back to the limit. The
  // victim can be the new cookie itself when it was restored with the oldest creation time.
  if (std::ranges::count_if(entries, [&](const Entry& e) { return e.cookie.domain == domain; }) >
      static_cast<std::ptrdiff_t>(kMaxPerDomain)) {
    auto oldest = entries.end();
    for (auto it = entries.begin(); it != entries.end(); ++it)
      if (it->cookie.domain == domain && (oldest == entries.end() || older(*it, *oldest))) oldest = it;
    entries.erase(oldest);
  }
  // The limit for the whole jar comes second and takes the oldest cookie of any domain.
  if (entries.size() > kMaxCookies) entries.erase(std::ranges::min_element(entries, older<Entry, Entry>));
}

void Jar::store(const url::Url& request_url, std::string_view set_cookie) {
  if (!carries_cookies(request_url)) return;
  const Time now = this->now();
  // Parsed before the state is entered; only the insertion needs it.
  auto cookie = parse_set_cookie(request_url, set_cookie, now);
  if (!cookie) return;
  state_.with([&](State& state) {
    drop_expired(state, now);
    insert(state, std::move(*cookie), now, true);
  });
}

void Jar::store_answer(const url::Url& request_url, std::span<const std::pair<std::string, std::string>> headers) {
  // Each header is stored on its own and in order, so a later cookie replaces an earlier one with
  // the same name, domain and path.
  for (const auto& [name, value] : headers)
    if (ascii::iequals(name, "set-cookie")) store(request_url, value);
}

std::optional<std::string> Jar::header_for(const url::Url& url) const {
  if (!carries_cookies(url)) return std::nullopt;
  const Time now = this->now();
  const std::string& host = *url.host;
  const std::string_view path = url.path.empty() ? std::string_view("/") : std::string_view(url.path);
  const bool secure = is_secure(url);
  auto header = state_.with([&](State& state) -> std::optional<std::string> {
    drop_expired(state, now);
    // The pointers go into state.entries, so the header text is finished inside this callback and
    // nothing may change the entries after the prune above.
    std::vector<const Entry*> chosen;
    for (const auto& e : state.entries) {
      const auto& c = e.cookie;
      // A host-only cookie needs the exact host; the others also go to subdomains.
      if (c.host_only ? host != c.domain : !domain_match(host, c.domain)) continue;
      if (!path_match(path, c.path) || (c.secure && !secure)) continue;
      chosen.push_back(&e);
    }
    if (chosen.empty()) return std::nullopt;
    // Longer paths go first, then older cookies: with x=1 on "/" and x=2 on "/a", a request for
    // "/a/b" sends "x=2; x=1".
    std::ranges::sort(chosen, [](const Entry* a, const Entry* b) {
      if (a->cookie.path.size() != b->cookie.path.size()) return a->cookie.path.size() > b->cookie.path.size();
      return older(*a, *b);
    });
    std::string out;
    for (const Entry* e : chosen) {
      if (!out.empty()) out += "; ";
      out += e->cookie.name;
      out += '=';
      out += e->cookie.value.view();
    }
    return out;
  });
  // Two layers of optional: the outer one is empty when state_.with yields nothing, the inner one
  // when no cookie matches.
  return header ? std::move(*header) : std::nullopt;
}

void Jar::clear() {
  // next_order is not reset, so numbering carries on.
  state_.with([](State& state) { state.entries.clear(); });
}

bool Jar::empty() const {
  const Time now = this->now();
  return state_.with([&](State& state) {
    drop_expired(state, now);
    return state.entries.empty();
  }).value_or(true);
}

std::vector<Cookie> Jar::list() const {
  const Time now = this->now();
  auto cookies = state_.with([&](State& state) {
    drop_expired(state, now);
    std::vector<const Entry*> sorted;
    for (const auto& e : state.entries) sorted.push_back(&e);
    std::ranges::sort(sorted, [](const Entry* a, const Entry* b) { return older(*a, *b); });
    std::vector<Cookie> out;
    // Clones, so the caller's list stays valid whatever happens to the jar later.
    for (const Entry* e : sorted) out.push_back(e->cookie.clone());
    return out;
  });
  return cookies ? std::move(*cookies) : std::vector<Cookie>{};
}

// Adds to what the jar already holds and does not clear it first. Entries get new order numbers in
// the order given, so a vector from list() keeps its sequence even among equal creation times.
void Jar::restore(std::vector<Cookie> cookies) {
  const Time now = this->now();
  state_.with([&](State& state) {
    drop_expired(state, now);
    for (auto& cookie : cookies)
      if (sendable(cookie.name, cookie.value.view())) insert(state, std::move(cookie), now, false);
  });
}

// Takes the text of a Cookie header apart: "a=1; b=2" is stored as two cookies without attributes,
// which makes them host-only, without expiry and on the default path of `url`. Pieces without "="
// are skipped.
void add_pairs(Jar& jar, const url::Url& url, std::string_view header_text) {
  std::size_t start = 0;
  while (start <= header_text.size()) {
    const std::size_t end = std::min(header_text.find(';', start), header_text.size());
    std::string_view piece = header_text.substr(start, end - start);
    while (!piece.empty() && ascii::is_space(piece.front())) piece.remove_prefix(1);
    while (!piece.empty() && ascii::is_space(piece.back())) piece.remove_suffix(1);
    if (piece.find('=') != std::string_view::npos) jar.store(url, piece);
    // After the last piece `end` is the text's size, so this goes one past it and ends the loop.
    start = end + 1;
  }
}

}  // namespace morva::cookie_jar
