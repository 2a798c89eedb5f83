#pragma once
// A cookie jar for the product's own HTTP and websocket clients, after RFC 6265 section 5 (the
// user-agent side). curl's cookie engine cannot answer "the Cookie header for this URL", and
// jars are saved and restored with the sessions they belong to.
//
// Where it parts from the RFC:
// - No public suffix list: a Domain attribute that is a single label ("com", "localhost") is
//   taken as a public suffix, so it only makes a host-only cookie for that very host.
// - Limits against hostile servers: a Set-Cookie value over 4096 bytes, or a name and value
//   over 4096 together, is ignored; a jar holds at most 50 cookies per domain and 3000 in all,
//   dropping the oldest (by creation) to make room.
// - A name or value holding a control character other than tab is ignored (in a restored
//   record too): it could not be sent back in a header.
// - "Latest representable" is 9999-12-31 23:59:59 UTC and "earliest" 1601-01-01, the bounds of
//   the date grammar; a session cookie has no expiry at all.
// - http, https, ws and wss URLs carry cookies; https and wss count as secure.
// - Last-access times are not kept: nothing here reads them.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/poison.h"
#include "base/secret_bytes.h"
#include "net/url.h"

namespace morva::task {
class Clock;
}

namespace morva::cookie_jar {

// Whole seconds: the dates servers send have no finer grain, and the range reaches year 9999.
using Time = std::chrono::sys_seconds;

inline constexpr std::size_t kMaxSetCookie = 4096;      // bytes of one Set-Cookie value
inline constexpr std::size_t kMaxNameValue = 4096;      // bytes of name and value together
inline constexpr std::size_t kMaxPerDomain = 50;
inline constexpr std::size_t kMaxCookies = 3000;

// One cookie as stored: what a saved jar holds.
struct Cookie {
  std::string name;
  base::SecretBytes value;
  std::string domain;  // the host for a host-only cookie, else the Domain attribute
  std::string path;
  bool host_only = true;
  bool secure = false;
  bool http_only = false;
  std::optional<Time> expiry;  // none: ends with the session
  Time creation;

  Cookie clone() const;
  bool operator==(const Cookie&) const = default;
};

// The date formats of RFC 6265 5.1.1 (what servers write in Expires); nothing when the text
// holds no valid date.
std::optional<Time> parse_date(std::string_view text);

class Jar {
 public:
  // Expiry is judged on the clock's wall time. The clock must outlive the jar.
  explicit Jar(const task::Clock& clock);

  // Takes one Set-Cookie value received in the answer to `request_url`. Values the RFC says to
  // ignore, and those over the limits, change nothing.
  void store(const url::Url& request_url, std::string_view set_cookie);
  // Every Set-Cookie header of an answer, in the order received; other headers are skipped.
  void store_answer(const url::Url& request_url, std::span<const std::pair<std::string, std::string>> headers);

  // The Cookie header value for a request to `url`, or nothing when no cookie applies.
  std::optional<std::string> header_for(const url::Url& url) const;

  void clear();
  bool empty() const;

  // The live cookies, oldest first: what `restore` takes back.
  std::vector<Cookie> list() const;
  // Adds saved cookies in their order, as they are, each replacing one of the same name, domain
  // and path; expired and unsendable ones are dropped and the limits hold.
  void restore(std::vector<Cookie> cookies);

 private:
  struct Entry {
    Cookie cookie;
    std::uint64_t order;  // breaks ties between equal creation times
  };
  struct State {
    std::vector<Entry> entries;
    std::uint64_t next_order = 0;
  };
  Time now() const;
  static void insert(State& state, Cookie cookie, Time now, bool keep_creation);
  static void drop_expired(State& state, Time now);

  const task::Clock& clock_;
  mutable poison::Mutex<State> state_;
};

// Adds the pairs of a Cookie header text (split at ";", trimmed, pieces without "=" skipped)
// as if an answer from `url` had set each one bare: host-only, path "/" for a root URL, no
// expiry, not secure. Pairs the jar refuses are dropped.
void add_pairs(Jar& jar, const url::Url& url, std::string_view header_text);

}  // namespace morva::cookie_jar
