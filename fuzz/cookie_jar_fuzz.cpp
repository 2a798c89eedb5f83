// The cookie jar on hostile answers: each input line is a Set-Cookie value from one of a few
// URLs (the first byte of the line picks it). Beyond not crashing: no Cookie header holds a
// control character other than tab; the limits hold; a jar restored from another's list has
// the same list and answers the same headers; an accepted date lies within the date grammar.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "task/clock.h"
#include "net/cookie_jar.h"

namespace {

namespace cookie_jar = morva::cookie_jar;

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

const std::vector<morva::url::Url>& urls() {
  static const auto list = [] {
    std::vector<morva::url::Url> out;
    for (const char* text : {"http://example.com/", "https://www.example.com/a/b", "http://sub.www.example.com/a/",
                             "wss://127.0.0.1/x", "http://[::1]:8080/p/q/r", "http://localhost/"})
      out.push_back(*morva::url::parse(text));
    return out;
  }();
  return list;
}

bool clean(std::string_view header) {
  for (const unsigned char c : header)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  morva::task::ManualClock clock;
  cookie_jar::Jar jar(clock);
  while (!input.empty()) {
    const auto end = input.find('\n');
    auto line = input.substr(0, end);
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
    if (line.empty()) continue;
    const auto& from = urls()[static_cast<unsigned char>(line.front()) % urls().size()];
    line.remove_prefix(1);
    jar.store(from, line);
    if (const auto date = cookie_jar::parse_date(line)) {
      using namespace std::chrono;
      check(*date >= sys_days(year(1601) / 1 / 1) && *date < sys_days(year(10000) / 1 / 1), "date out of range");
    }
  }

  const auto cookies = jar.list();
  check(cookies.size() <= cookie_jar::kMaxCookies, "too many cookies");
  std::map<std::string, std::size_t> per_domain;
  for (const auto& c : cookies) {
    check(++per_domain[c.domain] <= cookie_jar::kMaxPerDomain, "too many cookies for a domain");
    check(!c.name.empty() && c.name.size() + c.value.size() <= cookie_jar::kMaxNameValue, "cookie over the limits");
    check(c.path.starts_with('/'), "path without a leading slash");
  }

  cookie_jar::Jar restored(clock);
  std::vector<cookie_jar::Cookie> copy;
  for (const auto& c : cookies) copy.push_back(c.clone());
  restored.restore(std::move(copy));
  check(restored.list() == cookies, "restored jar lists other cookies");
  for (const auto& url : urls()) {
    const auto header = jar.header_for(url);
    check(!header || clean(*header), "header holds a control character");
    check(restored.header_for(url) == header, "restored jar answers another header");
  }
  return 0;
}
