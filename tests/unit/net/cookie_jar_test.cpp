/*
 * Checks a cookie jar from the outside: a Set-Cookie value is stored as coming from one URL, then
 * the Cookie header for another URL is compared with what is expected. Refusals are not reported
 * by store, so they show only as a missing header or list entry. The jar reads its time from a
 * manual clock that starts at a fixed instant, which makes expiry and creation times exact.
 * Further cases cover date parsing, the size limits, saving and restoring, and use from several
 * threads.
 */
#include "net/cookie_jar.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "task/clock.h"

namespace {

using namespace std::chrono;
using morva::cookie_jar::Cookie;
using morva::cookie_jar::Jar;
using morva::cookie_jar::parse_date;
using morva::cookie_jar::Time;
using morva::task::ManualClock;

// A URL that does not parse fails the test but still gives an empty Url, so the remaining checks
// run.
morva::url::Url u(std::string_view text) {
  auto parsed = morva::url::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(morva::url::Url{});
}

// Midnight UTC on 1 January 2020. The 2021 dates used below lie ahead of it and the 1994 and 1970
// ones behind, which decides whether an Expires value keeps or removes a cookie.
constexpr Time kStart = sys_days(2020y / January / 1);

// Every test gets a fresh clock and an empty jar; loops over several cases must call clear
// themselves. The clock is declared first because the jar is built from it.
class CookieJar : public ::testing::Test {
 protected:
  ManualClock clock{ManualClock::Steady::time_point(hours(1)), kStart};
  Jar jar{clock};

  void set(std::string_view from, std::string_view value) { jar.store(u(from), value); }
  // nullopt means that no header is to be sent at all.
  std::optional<std::string> get(std::string_view to) const { return jar.header_for(u(to)); }
};

// The examples of the RFC's overview, in its order.
TEST_F(CookieJar, OverviewExamples) {
  set("http://example.com/", "SID=31d4d96e407aad42");
  EXPECT_EQ(get("http://example.com/any/path"), "SID=31d4d96e407aad42");
  EXPECT_EQ(get("http://www.example.com/"), std::nullopt);  // host-only

  jar.clear();
  set("http://example.com/", "SID=31d4d96e407aad42; Path=/; Domain=example.com");
  EXPECT_EQ(get("http://www.example.com/x"), "SID=31d4d96e407aad42");

  jar.clear();
  set("https://example.com/", "SID=31d4d96e407aad42; Path=/; Secure; HttpOnly");
  set("https://example.com/", "lang=en-US; Path=/; Domain=example.com");
  EXPECT_EQ(get("https://example.com/"), "SID=31d4d96e407aad42; lang=en-US");
  // The Secure cookie is held back over plain http.
  EXPECT_EQ(get("http://example.com/"), "lang=en-US");
  EXPECT_TRUE(jar.list().front().http_only);

  // Same name, domain and path: these replace the cookie above, then remove it.
  set("https://example.com/", "lang=en-US; Expires=Wed, 09 Jun 2021 10:18:14 GMT");
  EXPECT_EQ(get("https://example.com/"), "SID=31d4d96e407aad42; lang=en-US");
  // The replacement had no Domain attribute, so the cookie is now host-only. It still replaced the
  // one set with Domain=example.com, because the domain compared is example.com in both cases.
  EXPECT_EQ(get("https://www.example.com/"), std::nullopt);
  set("https://example.com/", "lang=; Expires=Sun, 06 Nov 1994 08:49:37 GMT");
  // The 1994 date is before the clock's start, so this value deletes instead of storing.
  EXPECT_EQ(get("https://example.com/"), "SID=31d4d96e407aad42");
}

// One Set-Cookie value from one URL, then the header for another.
struct Case {
  std::string_view from, set, to;
  // nullopt covers both a cookie refused on storing and one stored but not matching the second
  // URL; a row does not tell which.
  std::optional<std::string_view> want;
};

// Only the first = splits, so a=b=c has the value b=c, and blanks are trimmed around name and
// value but kept inside. Control characters refuse the whole cookie, except a tab; bytes from 0x80
// up pass. The row with a NUL gives its length of 4 because a plain literal would end at the NUL.
TEST_F(CookieJar, OneCookieMatchesOrNot) {
  // A cookie from /a/b/c without a usable Path gets /a/b: it goes to /a/b/x/y but not to /a/bc,
  // where the match would end inside a segment. Path=x lacks the leading slash and falls back to
  // the same default. An unreadable Max-Age such as +5 leaves a session cookie, while one too
  // large for an integer still counts as far in the future.
  const Case cases[] = {
      // Parsing: the name-value pair, whitespace, attribute names in any case.
      {"http://h.test/", "  a = b c  ; path=/", "http://h.test/", "a=b c"},
      {"http://h.test/", "a=b=c", "http://h.test/", "a=b=c"},
      {"http://h.test/", "a=", "http://h.test/", "a="},
      {"http://h.test/", "novalue", "http://h.test/", std::nullopt},
      {"http://h.test/", "=v", "http://h.test/", std::nullopt},
      {"http://h.test/", " \t=v", "http://h.test/", std::nullopt},
      {"http://h.test/", "a=b\r\nX: y", "http://h.test/", std::nullopt},
      {"http://h.test/", std::string_view("a\0=b", 4), "http://h.test/", std::nullopt},
      {"http://h.test/", "a=b\x7f", "http://h.test/", std::nullopt},
      {"http://h.test/", "a=b\tc\x80", "http://h.test/", "a=b\tc\x80"},
      {"http://h.test/", "a=b; DOMAIN=h.test; PATH=/; SECURE", "https://x.h.test/", "a=b"},
      // Domain: host-only without it, leading dot ignored, case folded, suffix on a label edge.
      {"http://www.example.com/", "a=b", "http://example.com/", std::nullopt},
      {"http://www.example.com/", "a=b", "http://x.www.example.com/", std::nullopt},
      {"http://www.example.com/", "a=b; Domain=example.com", "http://example.com/", "a=b"},
      {"http://www.example.com/", "a=b; Domain=.example.com", "http://x.example.com/", "a=b"},
      {"http://www.example.com/", "a=b; Domain=EXAMPLE.Com", "http://example.com/", "a=b"},
      {"http://www.example.com/", "a=b; Domain=", "http://x.www.example.com/", std::nullopt},
      {"http://www.example.com/", "a=b; Domain=", "http://www.example.com/", "a=b"},
      {"http://www.example.com/", "a=b; Domain=other.com", "http://other.com/", std::nullopt},
      {"http://www.example.com/", "a=b; Domain=other.com", "http://www.example.com/", std::nullopt},
      {"http://www.example.com/", "a=b; Domain=ample.com", "http://www.example.com/", std::nullopt},
      {"http://example.com/", "a=b; Domain=www.example.com", "http://www.example.com/", std::nullopt},
      {"http://x.example.com/", "a=b; Domain=example.com", "http://notexample.com/", std::nullopt},
      // A single label stands for a public suffix: refused, unless it is the host itself.
      {"http://www.example.com/", "a=b; Domain=com", "http://www.example.com/", std::nullopt},
      {"http://localhost/", "a=b; Domain=localhost", "http://localhost/", "a=b"},
      {"http://localhost/", "a=b; Domain=localhost", "http://x.localhost/", std::nullopt},
      // IP addresses match only exactly.
      {"http://192.168.0.1/", "a=b", "http://192.168.0.1/", "a=b"},
      {"http://192.168.0.1/", "a=b; Domain=192.168.0.1", "http://192.168.0.1/", "a=b"},
      {"http://192.168.0.1/", "a=b; Domain=168.0.1", "http://192.168.0.1/", std::nullopt},
      {"http://192.168.0.1/", "a=b; Domain=0.1", "http://192.168.0.1/", std::nullopt},
      {"http://[::1]:8080/", "a=b", "http://[::1]/", "a=b"},
      {"http://[::1]/", "a=b", "http://[::2]/", std::nullopt},
      // Path: default-path, the attribute, path-match on segment edges.
      {"http://h.test/a/b/c", "a=b", "http://h.test/a/b", "a=b"},
      {"http://h.test/a/b/c", "a=b", "http://h.test/a/b/x/y", "a=b"},
      {"http://h.test/a/b/c", "a=b", "http://h.test/a/bc", std::nullopt},
      {"http://h.test/a/b/c", "a=b", "http://h.test/a", std::nullopt},
      {"http://h.test/a/b/c", "a=b; Path=/", "http://h.test/", "a=b"},
      {"http://h.test/a/b/c", "a=b; Path=x", "http://h.test/a/b/", "a=b"},
      {"http://h.test/a/b/c", "a=b; Path=x", "http://h.test/", std::nullopt},
      {"http://h.test/", "a=b; Path=/p/", "http://h.test/p/q", "a=b"},
      {"http://h.test/", "a=b; Path=/p/", "http://h.test/p", std::nullopt},
      {"http://h.test/", "a=b; Path=/p", "http://h.test/p?x#y", "a=b"},
      {"http://h.test/", "a=b; Path=/p", "http://h.test/pq", std::nullopt},
      // Secure only over https and wss; websocket URLs carry cookies; other schemes do not.
      {"https://h.test/", "a=b; Secure", "http://h.test/", std::nullopt},
      {"https://h.test/", "a=b; Secure", "https://h.test/", "a=b"},
      {"https://h.test/", "a=b; Secure", "wss://h.test/", "a=b"},
      {"https://h.test/", "a=b; Secure", "ws://h.test/", std::nullopt},
      {"http://h.test/", "a=b; Secure", "https://h.test/", "a=b"},
      {"ws://h.test/", "a=b", "https://h.test/", "a=b"},
      {"ftp://h.test/", "a=b", "ftp://h.test/", std::nullopt},
      {"http://h.test/", "a=b", "ftp://h.test/", std::nullopt},
      // Expiry attributes that do not parse are ignored.
      {"http://h.test/", "a=b; Max-Age=+5", "http://h.test/", "a=b"},
      {"http://h.test/", "a=b; Max-Age=1a", "http://h.test/", "a=b"},
      {"http://h.test/", "a=b; Expires=soon", "http://h.test/", "a=b"},
      {"http://h.test/", "a=b; Max-Age=0", "http://h.test/", std::nullopt},
      {"http://h.test/", "a=b; Max-Age=-1", "http://h.test/", std::nullopt},
      {"http://h.test/", "a=b; Max-Age=99999999999999999999999", "http://h.test/", "a=b"},
  };
  for (const auto& c : cases) {
    // Without this a cookie from an earlier row could answer for the present one.
    jar.clear();
    set(c.from, c.set);
    EXPECT_EQ(get(c.to), c.want) << c.from << " | " << c.set << " | " << c.to;
  }
}

TEST_F(CookieJar, DefaultPath) {
  // The default path is the URL's path up to, not including, its last slash, or / when nothing is
  // left: /a/b/c gives /a/b and /a gives /. The query is cut off first, so the slashes in ?q=/x/y
  // do not count.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"http://h.test", "/"},     {"http://h.test/", "/"},       {"http://h.test/a", "/"},
      {"http://h.test/a/", "/a"}, {"http://h.test/a/b/c", "/a/b"}, {"http://h.test/a/b?q=/x/y", "/a"},
  };
  for (const auto& [from, want] : cases) {
    jar.clear();
    set(from, "a=b");
    // Stops the test here, since front on an empty list is undefined.
    ASSERT_EQ(jar.list().size(), 1u) << from;
    EXPECT_EQ(jar.list().front().path, want) << from;
  }
}

TEST_F(CookieJar, ExpiryFollowsTheClock) {
  set("http://h.test/", "age=1; Max-Age=60");
  set("http://h.test/", "date=1; Expires=Wed, 01 Jan 2020 00:02:00 GMT");
  set("http://h.test/", "session=1");
  // Max-Age is turned into a point in time when the cookie is stored.
  EXPECT_EQ(jar.list().front().expiry, kStart + seconds(60));
  clock.advance(seconds(59));
  EXPECT_EQ(get("http://h.test/"), "age=1; date=1; session=1");
  // Now exactly 60 seconds in: a cookie is gone at its expiry, not just after it.
  clock.advance(seconds(1));
  EXPECT_EQ(get("http://h.test/"), "date=1; session=1");
  // At 120 seconds the clock reads 00:02:00, the Expires value of the second cookie.
  clock.advance(seconds(60));
  EXPECT_EQ(get("http://h.test/"), "session=1");
  // A cookie without either attribute does not age, even over ten years.
  clock.advance(hours(24 * 365 * 10));
  EXPECT_EQ(get("http://h.test/"), "session=1");
  jar.clear();
  EXPECT_TRUE(jar.empty());
}

TEST_F(CookieJar, MaxAgeWinsOverExpiresInEitherOrder) {
  set("http://h.test/", "a=1; Max-Age=10; Expires=Wed, 09 Jun 2021 10:18:14 GMT");
  set("http://h.test/", "b=1; Expires=Wed, 09 Jun 2021 10:18:14 GMT; Max-Age=10");
  set("http://h.test/", "c=1; Max-Age=10; Max-Age=20");  // the last one counts
  set("http://h.test/", "d=1; Max-Age=10; Expires=Sun, 06 Nov 1994 08:49:37 GMT");
  const auto cookies = jar.list();
  ASSERT_EQ(cookies.size(), 4u);
  // Index 2 is c, whose second Max-Age gives 20 seconds. For d, Max-Age=10 keeps a cookie that its
  // 1994 Expires alone would have removed.
  for (std::size_t i : {0, 1, 3}) EXPECT_EQ(cookies[i].expiry, kStart + seconds(10)) << cookies[i].name;
  EXPECT_EQ(cookies[2].expiry, kStart + seconds(20));
}

TEST_F(CookieJar, ExpiredValueRemovesTheStoredCookie) {
  // The value makes no difference: a=x with a past date removes just like an empty one. In the
  // last row Max-Age=0 outweighs an Expires in the future.
  for (std::string_view removal : {"a=; Max-Age=0", "a=; Max-Age=-5", "a=x; Expires=Thu, 01 Jan 1970 00:00:00 GMT",
                                   "a=x; Max-Age=0; Expires=Wed, 09 Jun 2021 10:18:14 GMT"}) {
    set("http://h.test/", "a=1");
    set("http://h.test/", "b=1");
    set("http://h.test/", removal);
    EXPECT_EQ(get("http://h.test/"), "b=1") << removal;
    jar.clear();
  }
  // Only the cookie of the same name, domain and path goes.
  set("http://www.h.test/", "a=1");
  set("http://www.h.test/", "a=2; Domain=h.test");
  set("http://www.h.test/p/", "a=3; Path=/p");
  set("http://www.h.test/", "a=; Max-Age=0; Path=/p");
  // Three cookies named a were stored: for the host at /, for the domain h.test at /, and for the
  // host at /p. Only the last has the domain and path of the removal; had it stayed, a=3 would
  // come first for its longer path.
  EXPECT_EQ(get("http://www.h.test/p"), "a=1; a=2");
}

TEST_F(CookieJar, ReplacementKeepsCreationTimeAndPlace) {
  set("http://h.test/", "a=1");
  clock.advance(seconds(1));
  set("http://h.test/", "b=1");
  clock.advance(seconds(1));
  set("http://h.test/", "a=2; Secure; HttpOnly");
  // Asked over https because a has become Secure. It stays ahead of b although its new value was
  // stored later.
  EXPECT_EQ(get("https://h.test/"), "a=2; b=1");
  const auto cookies = jar.list();
  ASSERT_EQ(cookies.size(), 2u);
  EXPECT_EQ(cookies[0].name, "a");
  // The creation time of the first a, not of the replacement two seconds later.
  EXPECT_EQ(cookies[0].creation, kStart);
  EXPECT_TRUE(cookies[0].secure && cookies[0].http_only);
  EXPECT_EQ(get("http://h.test/"), "b=1");  // now Secure
}

TEST_F(CookieJar, LongerPathsFirstThenOlder) {
  set("http://h.test/a/b/", "root=1; Path=/");  // all stored within one second: order breaks ties
  set("http://h.test/a/b/", "deep=1");
  set("http://h.test/a/b/", "mid=1; Path=/a");
  // Moves the clock so that the next two cookies are older in neither time nor order than those
  // with the same path.
  clock.advance(seconds(1));
  set("http://h.test/a/b/", "deep2=1; Path=/a/b");
  set("http://h.test/a/b/", "root0=1; Path=/");
  // Path length decides first: /a/b for deep and deep2, then /a, then /. Within one length the
  // earlier created goes first, so deep, which got /a/b by default, precedes deep2.
  EXPECT_EQ(get("http://h.test/a/b/c"), "deep=1; deep2=1; mid=1; root=1; root0=1");
}

TEST_F(CookieJar, StoresEverySetCookieOfAnAnswerInOrder) {
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"Content-Type", "text/plain"}, {"Set-Cookie", "a=1"}, {"set-cookie", "b=1"},
      {"SET-COOKIE", "a=2"},          {"Set-Cookie2", "c=1"}, {"X", "d=1"}};
  // Header names match in any case, but only as a whole: Set-Cookie2 is not taken. The later a=2
  // replaces a=1 in its place, ahead of b.
  jar.store_answer(u("http://h.test/"), headers);
  EXPECT_EQ(get("http://h.test/"), "a=2; b=1");
}

TEST(CookieDate, GoodAndBadDates) {
  // Builds the expected instant in UTC, the zone the parsed dates are read in.
  const auto at = [](year_month_day d, int h, int m, int s) {
    return std::optional<Time>(sys_days(d) + hours(h) + minutes(m) + seconds(s));
  };
  // The parts may come in any order, and months go by their first three letters. Two-digit years
  // from 70 to 99 fall in the 1900s and 00 to 69 in the 2000s, so 69 is 2069. Years before 1601 or
  // with five digits are refused, as are three-digit hours and a second of 60. The day must exist
  // in its month: 29 February passes in 2024 but not in 2023.
  const std::pair<std::string_view, std::optional<Time>> cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", at(1994y / November / 6, 8, 49, 37)},
      {"Sunday, 06-Nov-94 08:49:37 GMT", at(1994y / November / 6, 8, 49, 37)},
      {"Sun Nov  6 08:49:37 1994", at(1994y / November / 6, 8, 49, 37)},
      {"6 november 1994 8:9:7", at(1994y / November / 6, 8, 9, 7)},
      {"1994-NOV-06 08:49:37", at(1994y / November / 6, 8, 49, 37)},
      {"08:49:37GMT 6th Nov, 1994", at(1994y / November / 6, 8, 49, 37)},
      {"Thu, 01 Jan 70 00:00:00 GMT", at(1970y / January / 1, 0, 0, 0)},
      {"Fri, 31 Dec 99 23:59:59 GMT", at(1999y / December / 31, 23, 59, 59)},
      {"Thu, 01 Jan 69 00:00:00 GMT", at(2069y / January / 1, 0, 0, 0)},
      {"Sat, 01 Jan 00 00:00:00 GMT", at(2000y / January / 1, 0, 0, 0)},
      {"Thu, 01 Jan 0 00:00:00 GMT", std::nullopt},  // a year needs two digits
      {"Thu, 01 Jan 1601 00:00:00 GMT", at(1601y / January / 1, 0, 0, 0)},
      {"Fri, 31 Dec 9999 23:59:59 GMT", at(9999y / December / 31, 23, 59, 59)},
      {"Thu, 29 Feb 2024 12:00:00 GMT", at(2024y / February / 29, 12, 0, 0)},
      {"", std::nullopt},
      {"soon", std::nullopt},
      {"Sun, 06 Nov 1994", std::nullopt},           // no time
      {"Sun, 06 Nov 1994 08:49 GMT", std::nullopt},  // two-field time
      {"Sun, Nov 1994 08:49:37 GMT", std::nullopt},  // no day
      {"Sun, 06 1994 08:49:37 GMT", std::nullopt},   // no month
      {"Sun, 06 Nov 08:49:37 GMT", std::nullopt},    // no year
      {"Sun, 06 Nov 1600 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 19940 08:49:37 GMT", std::nullopt},
      {"Sun, 00 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 32 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 31 Nov 1994 08:49:37 GMT", std::nullopt},  // no such day
      {"Sun, 29 Feb 2023 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:60:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:60 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 008:49:37 GMT", std::nullopt},
      {"Sun, 06 No 1994 08:49:37 GMT", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_date(text), want) << text;
}

TEST_F(CookieJar, LimitsAgainstHostileServers) {
  // Name, equals sign and value together may have 4096 characters: a= and these 4094 just fit, and
  // the b below is one over and is not stored.
  const std::string fill(4096 - 2, 'v');
  set("http://h.test/", "a=" + fill);
  set("http://h.test/", "b=" + fill + "v");
  EXPECT_EQ(get("http://h.test/"), "a=" + fill);

  // 50 per domain: the oldest makes room.
  jar.clear();
  // All 51 are stored at the same instant, so the order of storing decides which is oldest: c0
  // goes, and c1 to c50 stay.
  for (int i = 0; i < 51; ++i) set("http://h.test/", "c" + std::to_string(i) + "=1");
  auto cookies = jar.list();
  ASSERT_EQ(cookies.size(), 50u);
  EXPECT_EQ(cookies.front().name, "c1");
  EXPECT_EQ(cookies.back().name, "c50");

  // 3000 in all.
  jar.clear();
  for (int d = 0; d < 61; ++d)
    for (int i = 0; i < 50; ++i) set("http://d" + std::to_string(d) + ".test/", "c" + std::to_string(i) + "=1");
  // 61 domains with 50 cookies each make 3050, none above its own limit. The 50 too many are the
  // oldest, which are exactly those of d0.
  cookies = jar.list();
  ASSERT_EQ(cookies.size(), 3000u);
  EXPECT_EQ(cookies.front().domain, "d1.test");
  EXPECT_EQ(get("http://d0.test/"), std::nullopt);
}

TEST_F(CookieJar, ListAndRestore) {
  set("https://www.h.test/p/", "a=1; Domain=h.test; Secure; HttpOnly; Max-Age=100");
  clock.advance(seconds(5));
  set("https://www.h.test/p/", "b=1");
  const auto saved = jar.list();

  // Stands for a later run: 50 seconds after the first start, so a, with its Max-Age of 100, has
  // 50 left.
  ManualClock later{ManualClock::Steady::time_point(hours(1)), kStart + seconds(50)};
  Jar restored(later);
  std::vector<Cookie> copy;
  // Cloned so that saved stays whole for the comparison below, as restore takes its vector by
  // move.
  for (const auto& c : saved) copy.push_back(c.clone());
  restored.restore(std::move(copy));
  EXPECT_EQ(restored.list(), saved);
  EXPECT_EQ(restored.header_for(u("https://www.h.test/p/x")), "a=1; b=1");

  // A record of the same name, domain and path replaces, with its own creation time; expired
  // and unsendable records are dropped.
  Cookie newer = saved[0].clone();
  newer.value = morva::base::SecretBytes(std::string_view("2"));
  // Later than b, created at 5 seconds. Unlike a replacement through store, restore takes the
  // record's own time, so a moves behind b.
  newer.creation = kStart + seconds(40);
  Cookie gone = saved[1].clone();
  gone.name = "gone";
  // Equal to the present time of the second clock, which already counts as expired.
  gone.expiry = kStart + seconds(50);
  Cookie broken = saved[1].clone();
  // A line break in a name would start a header line of its own when sent.
  broken.name = "x\r\nHost: evil";
  std::vector<Cookie> more;
  more.push_back(std::move(newer));
  more.push_back(std::move(gone));
  more.push_back(std::move(broken));
  restored.restore(std::move(more));
  EXPECT_EQ(restored.header_for(u("https://www.h.test/p/x")), "b=1; a=2");
  // Reaches 100 seconds after the start, the expiry that newer kept from the first a.
  later.advance(seconds(50));
  EXPECT_EQ(restored.header_for(u("https://www.h.test/p/x")), "b=1");
}

TEST_F(CookieJar, SharedBetweenThreads) {
  std::vector<std::thread> threads;
  // Each thread writes to its own domain, so what it leaves there does not depend on how the
  // threads interleave. The index is captured by value because the loop goes on changing it.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      // 200 rounds over 60 names push each domain past its limit of 50 again and again.
      for (int i = 0; i < 200; ++i) {
        set("http://t" + std::to_string(t) + ".test/", "c" + std::to_string(i % 60) + "=" + std::to_string(i));
        (void)get("http://t" + std::to_string(t) + ".test/");
      }
    });
  for (auto& th : threads) th.join();
  // Each domain ends exactly full, and the 200 in all are far from the limit of 3000.
  EXPECT_EQ(jar.list().size(), 4u * 50u);
}

}  // namespace
