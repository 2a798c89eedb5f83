/*
 * Turns URL text into a Url and back again by the Standard's rules, and decodes form-encoded
 * pairs. parse trims and cleans the input, then a one-use Parser walks its bytes through a state
 * machine, gathering raw or encoded text in a shared buffer until a delimiter ends the part. Host
 * text goes to parse_host, which reads it as an IPv6 address, an opaque host, an IPv4 address or a
 * domain, with libidn2 called for labels that need it. Parts are stored in their final serialised
 * form, so href and the other accessors mostly join strings. A failure at any step gives nullopt,
 * never a half-filled Url.
 */
#include "net/url.h"

#include <idn2.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <memory>

#include "base/percent.h"

namespace morva::url {
namespace {

// Lies outside the 0 to 255 that the at() helpers return for real bytes, so end of input cannot be
// mistaken for a character.
constexpr int kEof = -1;

// The tests take int so that kEof, and a plain char that is negative, fall outside the ranges.
// They are ASCII whatever the locale, unlike the <cctype> functions, which are undefined for most
// negative values.
bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char to_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

// The caller must have checked is_hex first. For 'F' this is 'f' - 'a' + 10 = 15.
int hex_value(int c) {
  if (is_digit(c)) return c - '0';
  return to_lower(static_cast<char>(c)) - 'a' + 10;
}

// Folds ASCII letters only; bytes of non-ASCII text must match exactly.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (to_lower(a[i]) != to_lower(b[i])) return false;
  return true;
}

// ---------------------------------------------------------------------------------------------
// Percent-encode sets, one flag per byte. Every byte outside printable ASCII is in all of them,
// which also percent-encodes the UTF-8 bytes of non-ASCII code points one by one.

using ByteSet = std::array<bool, 256>;

// The set is taken by value, so the one passed in stays as it was and the tables below can build
// on each other at compile time. The cast keeps a negative char from indexing outside the array.
constexpr ByteSet with(ByteSet set, std::string_view extra) {
  for (const char c : extra) set[static_cast<unsigned char>(c)] = true;
  return set;
}

constexpr ByteSet kC0ControlSet = [] {
  ByteSet set{};
  for (std::size_t i = 0; i < set.size(); ++i) set[i] = i < 0x20 || i > 0x7E;
  return set;
}();
// "%" is in none of these sets, so escapes already in the input pass through: "%2F" stays "%2F"
// and does not become "%252F".
constexpr ByteSet kFragmentSet = with(kC0ControlSet, " \"<>`");
constexpr ByteSet kQuerySet = with(kC0ControlSet, " \"#<>");
// Special schemes also encode the apostrophe in queries: "'" becomes "%27" under http and stays as
// it is under other, non-special schemes.
constexpr ByteSet kSpecialQuerySet = with(kQuerySet, "'");
constexpr ByteSet kPathSet = with(kQuerySet, "?`{}");
constexpr ByteSet kUserinfoSet = with(kPathSet, "/:;=@[\\]^|");

// Works on one byte at a time: a space, 0x20, gives "%20", and a two-byte UTF-8 character gives
// two escapes. Callers must keep kEof out, since -1 would narrow to 0xFF and be written as "%FF".
void append_encoded(std::string& out, int c, const ByteSet& set) {
  const auto byte = static_cast<unsigned char>(c);
  if (!set[byte]) {
    out += static_cast<char>(byte);
    return;
  }
  constexpr std::string_view kHex = "0123456789ABCDEF";
  out += '%';
  out += kHex[byte >> 4];
  out += kHex[byte & 0xF];
}

// ---------------------------------------------------------------------------------------------
// Hosts

// Forbidden host code points; a domain further forbids C0 controls, "%" and DEL.
bool forbidden_in_host(char c) {
  // The length is given because the literal starts with NUL; built from the pointer alone, the
  // view would be empty.
  constexpr std::string_view kForbidden{"\0\t\n\r #/:<>?@[\\]^|", 18};
  return kForbidden.find(c) != std::string_view::npos;
}

bool forbidden_in_domain(char c) {
  // Compared as unsigned, since on platforms where char is signed a byte of 0x80 or more would be
  // negative and count as a control.
  const auto byte = static_cast<unsigned char>(c);
  return forbidden_in_host(c) || byte <= 0x1F || c == '%' || byte == 0x7F;
}

// One part of an IPv4 address: decimal, octal after a leading "0", hex after "0x". Values
// above 32 bits are clamped to 2^32: every use of them fails the same way.
std::optional<std::uint64_t> ipv4_number(std::string_view text) {
  // An empty part is no number, so "1..2" is refused. A bare "0x" does count: its prefix is
  // removed, the loop never runs and the value is 0.
  if (text.empty()) return std::nullopt;
  unsigned radix = 10;
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    radix = 16;
    text.remove_prefix(2);
  } else if (text.size() >= 2 && text[0] == '0') {
    radix = 8;
    text.remove_prefix(1);
  }
  constexpr std::uint64_t kClamp = std::uint64_t{1} << 32;
  std::uint64_t value = 0;
  for (const char c : text) {
    // In octal the digits 8 and 9 are refused, so "08" is no number while "010" is 8.
    const bool ok = radix == 16 ? is_hex(c) : is_digit(c) && (radix == 10 || c < '8');
    if (!ok) return std::nullopt;
    // value is at most 2^32 before the step, so times 16 plus 15 it stays far inside 64 bits; the
    // clamp is what lets digit strings of unlimited length go through without wrapping.
    value = std::min(value * radix + static_cast<unsigned>(hex_value(c)), kClamp);
  }
  return value;
}

bool ends_in_number(std::string_view domain) {
  if (domain.ends_with('.')) domain.remove_suffix(1);
  const std::size_t dot = domain.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? domain : domain.substr(dot + 1);
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view text) {
  if (text.ends_with('.')) text.remove_suffix(1);
  std::array<std::uint64_t, 4> parts{};
  std::size_t count = 0;
  for (;;) {
    // Checked before reading, so a fifth part fails here and nothing is written past the array.
    if (count == parts.size()) return std::nullopt;
    const std::size_t dot = text.find('.');
    const auto number = ipv4_number(text.substr(0, dot));
    if (!number) return std::nullopt;
    parts[count++] = *number;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  std::uint64_t address = parts[count - 1];
  if (address >= std::uint64_t{1} << (8 * (5 - count))) return std::nullopt;
  for (std::size_t i = 0; i + 1 < count; ++i) {
    if (parts[i] > 255) return std::nullopt;
    address += parts[i] << (8 * (3 - i));
  }
  return static_cast<std::uint32_t>(address);
}

std::string serialize_ipv4(std::uint32_t address) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xFF);
    if (shift != 0) out += '.';
  }
  return out;
}

using Ipv6 = std::array<std::uint16_t, 8>;

// Takes the text between the brackets. Pieces are stored from the left as they are read; compress
// remembers the index just after the "::", and the pieces from there on are moved to the right end
// once their number is known.
std::optional<Ipv6> parse_ipv6(std::string_view text) {
  Ipv6 address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  const auto at = [&](std::size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : kEof; };

  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    // The "::" takes up one piece itself, which is why the index is advanced before it is
    // recorded.
    compress = ++piece;
  }
  while (at(p) != kEof) {
    // Text is left but there is no slot for it: a ninth piece, or a "::" after eight. Without this
    // the writes below would run past the array.
    if (piece == address.size()) return std::nullopt;
    if (at(p) == ':') {
      // A second "::" would leave it open how many zeros each stands for.
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    // Stops after four digits, so value fits 16 bits. A fifth digit is then neither ':' nor the
    // end, and the address is refused below.
    while (length < 4 && is_hex(at(p))) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      // A dotted quad as the last 32 bits.
      if (length == 0 || piece > 6) return std::nullopt;
      // The digits just read were taken as hex, so go back and read them again as decimal. The
      // piece limit above leaves room for the two pieces a quad fills.
      p -= length;
      int numbers_seen = 0;
      while (at(p) != kEof) {
        if (numbers_seen > 0) {
          if (at(p) != '.' || numbers_seen >= 4) return std::nullopt;
          ++p;
        }
        if (!is_digit(at(p))) return std::nullopt;
        // Empty until a digit is seen, which tells "no digit yet" from a zero: "0" is accepted,
        // "01" is not.
        std::optional<unsigned> part;
        while (is_digit(at(p))) {
          const auto digit = static_cast<unsigned>(at(p) - '0');
          if (part == 0u) return std::nullopt;  // no leading zeros
          part = part.value_or(0) * 10 + digit;
          if (*part > 255) return std::nullopt;
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *part);
        if (++numbers_seen % 2 == 0) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      // A single colon at the end, as in "1:", is refused. For "1::" the second colon is still
      // there and the top of the loop takes it as the compression.
      if (at(++p) == kEof) return std::nullopt;
    } else if (at(p) != kEof) {
      return std::nullopt;
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    // Move the pieces after "::" to the end.
    std::size_t swaps = piece - *compress;
    // Goes from the last piece backwards so that none is overwritten before it has moved. "1::2:3"
    // is read as 1,0,2,3 with compress 2 and piece 4, so there are two swaps: index 3 with 7, then
    // 2 with 6, giving 1:0:0:0:0:0:2:3.
    for (piece = address.size() - 1; piece != 0 && swaps > 0; --piece, --swaps)
      std::swap(address[piece], address[*compress + swaps - 1]);
  } else if (piece != address.size()) {
    // Without "::" there must be exactly eight pieces.
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const Ipv6& address) {
  // The first longest run of two or more zero pieces becomes "::".
  std::size_t run_start = address.size(), run_length = 1;
  // run_length starts at 1 and must be beaten, so a lone zero is never compressed and the earlier
  // of two equal runs wins. 1:0:0:2:0:0:0:3 has runs of 2 and 3 and becomes [1:0:0:2::3].
  for (std::size_t i = 0; i < address.size();) {
    std::size_t j = i;
    while (j < address.size() && address[j] == 0) ++j;
    if (j - i > run_length) {
      run_start = i;
      run_length = j - i;
    }
    // Steps past the run just measured, or by one when there was none, so the loop always moves
    // on.
    i = j == i ? i + 1 : j;
  }
  std::string out = "[";
  for (std::size_t i = 0; i < address.size(); ++i) {
    if (i == run_start) {
      // After a written piece one colon is already in the output, so one more makes "::"; at the
      // very start both are needed.
      out += i == 0 ? "::" : ":";
      i += run_length - 1;
      continue;
    }
    // A 16-bit value has at most four hex digits, so to_chars always has room. It writes no
    // terminator, hence the append by range.
    char digits[4];
    const auto end = std::to_chars(digits, digits + 4, address[i], 16).ptr;
    out.append(digits, end);
    if (i != address.size() - 1) out += ':';
  }
  out += ']';
  return out;
}

// The length of the label separator `text` starts with: "." or one of the full stops UTS 46
// maps to it (U+3002, U+FF0E, U+FF61); 0 when there is none. Mapping turns nothing else into a
// ".", so splitting before mapping gives the same labels.
std::size_t separator_at(std::string_view text) {
  if (text.starts_with('.')) return 1;
  for (const std::string_view stop : {"\u3002", "\uFF0E", "\uFF61"})
    if (text.starts_with(stop)) return stop.size();
  return 0;
}

bool is_ascii(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// RFC 5893's fourth bidi rule, which libidn2 leaves out: a right-to-left label may not hold both
// Arabic-Indic digits (bidi class AN) and European ones (EN). Only the digits that survive
// mapping are listed; a left-to-right label with an AN digit has been refused already.
bool mixes_digit_kinds(const std::string& a_label) {
  // The label is the library's ASCII output, so without the prefix it can hold no Arabic-Indic
  // digits.
  if (!a_label.starts_with("xn--")) return false;
  std::uint32_t* text = nullptr;
  const int rc = idn2_to_unicode_8z4z(a_label.c_str(), &text, 0);
  // Takes ownership before the result code is looked at, so the buffer is freed on every return; a
  // null pointer is not passed to the deleter.
  const std::unique_ptr<std::uint32_t, void (*)(void*)> owned(text, idn2_free);
  // A label that cannot be decoded cannot be checked, so it is reported as mixed and the caller
  // refuses it.
  if (rc != IDN2_OK) return true;
  bool arabic = false, european = false;
  for (const std::uint32_t* p = text; *p != 0; ++p) {
    const std::uint32_t c = *p;
    arabic |= (c >= 0x600 && c <= 0x605) || (c >= 0x660 && c <= 0x669) || c == 0x66B || c == 0x66C ||
              c == 0x6DD || c == 0x890 || c == 0x891 || c == 0x8E2 || (c >= 0x10D30 && c <= 0x10D39) ||
              (c >= 0x10E60 && c <= 0x10E7E);
    european |= (c >= '0' && c <= '9') || (c >= 0x6F0 && c <= 0x6F9) || (c >= 0x102E1 && c <= 0x102FB);
  }
  return arabic && european;
}

// UTS 46 ToASCII of one label, through libidn2: nontransitional mapping, then the checks that
// include CheckBidi and CheckJoiners; an "xn--" label is decoded and checked the same way.
// libidn2 adds IDNA2008's own refusals (symbols, hyphens at the ends or in third and fourth
// place, labels over 63 bytes), so such labels fail here where a browser takes them.
bool append_idna_label(std::string& out, std::string_view label) {
  // NUL would cut the C string short; it is a forbidden domain code point all the same.
  if (label.find('\0') != std::string_view::npos) return false;
  // The library reads up to a NUL and a string_view need not end in one, so the label is copied.
  const std::string text(label);
  std::uint8_t* ascii = nullptr;
  const int rc = idn2_lookup_u8(reinterpret_cast<const std::uint8_t*>(text.c_str()), &ascii, IDN2_NONTRANSITIONAL);
  const std::unique_ptr<std::uint8_t, void (*)(void*)> owned(ascii, idn2_free);
  if (rc != IDN2_OK) return false;
  const std::string result(reinterpret_cast<const char*>(ascii));
  if (mixes_digit_kinds(result)) return false;
  out += result;
  return true;
}

// Ignores case because a domain with non-ASCII text arrives without having been lower-cased, so
// its prefix may still be "XN--".
bool starts_with_ace_prefix(std::string_view label) { return label.size() >= 4 && iequals(label.substr(0, 4), "xn--"); }

// Domain to ASCII label by label, for a domain with non-ASCII text or an "xn--" label.
std::optional<std::string> idna_to_ascii(std::string_view domain) {
  std::string out;
  out.reserve(domain.size());
  for (;;) {
    std::size_t end = 0, separator = 0;
    for (; end < domain.size(); ++end) {
      const auto byte = static_cast<unsigned char>(domain[end]);
      // separator_at is called just for bytes that can start a separator. A non-ASCII byte that
      // starts none leaves separator at 0 and the scan goes on, so after the loop 0 means that the
      // domain has ended.
      if ((byte == '.' || byte >= 0x80) && (separator = separator_at(domain.substr(end))) != 0) break;
    }
    const std::string_view label = domain.substr(0, end);
    // Plain ASCII labels skip the library even beside international ones, so its extra refusals do
    // not reach them. An empty label comes this way too, which keeps a trailing dot.
    if (is_ascii(label) && !starts_with_ace_prefix(label)) {
      for (const char c : label) out += to_lower(c);
    } else if (!append_idna_label(out, label)) {
      return std::nullopt;
    }
    if (separator == 0) return out;
    // Whichever full stop was found, "." is written; the input advances by the separator's own
    // length, which is three bytes for the non-ASCII ones.
    out += '.';
    domain.remove_prefix(end + separator);
  }
}

// The Standard's domain to ASCII: UTS 46 ToASCII with CheckHyphens, UseSTD3ASCIIRules,
// Transitional_Processing and VerifyDnsLength off, CheckBidi and CheckJoiners on. For ASCII
// without "xn--" labels that is lower-casing, and plain hosts never reach the library.
std::optional<std::string> domain_to_ascii(std::string domain) {
  if (is_ascii(domain)) {
    for (char& c : domain) c = to_lower(c);
    bool ace = false;
    for (std::size_t start = 0; start != std::string::npos && !ace;) {
      ace = starts_with_ace_prefix(std::string_view(domain).substr(start));
      start = domain.find('.', start);
      if (start != std::string::npos) ++start;
    }
    if (!ace) return domain.empty() ? std::nullopt : std::optional(std::move(domain));
  }
  auto ascii = idna_to_ascii(domain);
  if (!ascii || ascii->empty()) return std::nullopt;
  return ascii;
}

// The host parser; the result is the host's serialisation.
std::optional<std::string> parse_host(std::string_view input, bool special) {
  // Brackets are settled first, since an IPv6 address is full of colons that the later checks
  // would refuse.
  if (input.starts_with('[')) {
    if (!input.ends_with(']') || input.size() < 2) return std::nullopt;
    const auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::nullopt;
    return serialize_ipv6(*address);
  }
  if (!special) {
    std::string out;
    for (const char c : input) {
      if (forbidden_in_host(c)) return std::nullopt;
      append_encoded(out, c, kC0ControlSet);
    }
    return out;
  }
  // Decoding has to come before the checks below: "a%2Fb" becomes "a/b" and is refused for its
  // slash. They also run after the mapping, which can turn non-ASCII characters into ASCII ones.
  auto domain = domain_to_ascii(percent::decode(input));
  if (!domain) return std::nullopt;
  for (const char c : *domain)
    if (forbidden_in_domain(c)) return std::nullopt;
  // Once the last label looks numeric there is no way back to a name: either the whole domain is
  // an IPv4 address or the host fails.
  if (ends_in_number(*domain)) {
    const auto address = parse_ipv4(*domain);
    if (!address) return std::nullopt;
    return serialize_ipv4(*address);
  }
  return domain;
}

// ---------------------------------------------------------------------------------------------
// Paths

bool is_windows_drive_letter(std::string_view s) {
  // Accepts the old "C|" spelling as well. The path state rewrites it to "C:", so checks on stored
  // paths use the normalized form below.
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && s[1] == ':';
}

// The letter must stand alone as a segment: "C:/x" and "C:" qualify, "C:x" does not.
bool starts_with_windows_drive_letter(std::string_view s) {
  return s.size() >= 2 && is_windows_drive_letter(s.substr(0, 2)) &&
         (s.size() == 2 || std::string_view("/\\?#").find(s[2]) != std::string_view::npos);
}

bool is_single_dot(std::string_view s) { return s == "." || iequals(s, "%2e"); }

// The escaped spellings count because the path is never decoded. If they were let through,
// "%2e%2e" would stay in the path as a parent step that had not been applied.
bool is_double_dot(std::string_view s) {
  return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

// Expects a path that is empty or starts with "/": "/C:/a" gives "C:".
std::string_view first_segment(std::string_view path) {
  if (path.empty()) return {};
  path.remove_prefix(1);
  return path.substr(0, path.find('/'));
}

// ---------------------------------------------------------------------------------------------
// The basic URL parser: the Standard's state machine, without state overrides.

enum class State : std::uint8_t {
  SchemeStart, Scheme, NoScheme, SpecialRelativeOrAuthority, PathOrAuthority, Relative,
  RelativeSlash, SpecialAuthoritySlashes, SpecialAuthorityIgnoreSlashes, Authority, Host, Port,
  File, FileSlash, FileHost, PathStart, Path, OpaquePath, Query, Fragment,
};

// What a state asks of the loop: go to the next code point, look at the same one again (the
// Standard's "decrease pointer by 1"), or give up.
enum class Step : std::uint8_t { Next, Again, Fail };

// Good for one run, which moves the result out. The input and the base are held by view and
// pointer and must outlive it. States that read base_ without a check are entered only after
// no_scheme or scheme has found that there is a base.
class Parser {
 public:
  Parser(std::string_view input, const Url* base) : in_(input), base_(base) {}

  std::optional<Url> run() {
    for (;;) {
      // The end of input is handed to the states like a character, so that each can finish its
      // part. c is kept from before the dispatch because a state may move p_ itself; the loop ends
      // when a state answers Next to the end.
      const int c = at(p_);
      const Step step = dispatch(c);
      if (step == Step::Fail) return std::nullopt;
      if (step == Step::Next) {
        if (c == kEof) break;
        ++p_;
      }
    }
    return std::move(url_);
  }

 private:
  // Works on bytes, not code points. The delimiters are ASCII, and no byte of a multi-byte UTF-8
  // character equals an ASCII one, so nothing is split wrongly.
  int at(std::size_t i) const { return i < in_.size() ? static_cast<unsigned char>(in_[i]) : kEof; }

  // End of the authority or of a path segment.
  bool ends_part(int c) const {
    return c == kEof || c == '/' || c == '?' || c == '#' || (special_ && c == '\\');
  }
  bool is_slash(int c) const { return c == '/' || (special_ && c == '\\'); }

  // Sets the scheme and special_ together; setting url_.scheme alone would leave the slash, host
  // and query rules following the old scheme.
  void set_scheme(std::string scheme) {
    url_.scheme = std::move(scheme);
    special_ = is_special_scheme(url_.scheme);
  }

  // Leaves path and query to the caller, since "/x" replaces the base's path while "?q" keeps it.
  void copy_authority_from_base() {
    url_.username = base_->username;
    url_.password = base_->password;
    url_.host = base_->host;
    url_.port = base_->port;
  }

  bool base_is_file() const { return base_ && base_->scheme == "file"; }

  void shorten_path() {
    std::string& path = url_.path;
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return;
    // A file path that is just a drive, "/C:", is left alone, so ".." cannot climb above the
    // drive. Otherwise the last segment goes: "/a/b" becomes "/a", and "/a" becomes empty.
    if (url_.scheme == "file" && slash == 0 && is_normalized_windows_drive_letter(first_segment(path)))
      return;
    path.resize(slash);
  }

  // Makes the query present even if nothing follows the "?", and replaces one copied from the
  // base.
  Step start_query() {
    url_.query.emplace();
    state_ = State::Query;
    return Step::Next;
  }

  Step start_fragment() {
    url_.fragment.emplace();
    state_ = State::Fragment;
    return Step::Next;
  }

  Step go(State state, Step step) {
    state_ = state;
    return step;
  }

  Step dispatch(int c) {
    switch (state_) {
      case State::SchemeStart:
        if (!is_alpha(c)) return go(State::NoScheme, Step::Again);
        buffer_ += to_lower(static_cast<char>(c));
        return go(State::Scheme, Step::Next);
      case State::Scheme: return scheme(c);
      case State::NoScheme: return no_scheme(c);
      case State::SpecialRelativeOrAuthority:
        if (c == '/' && at(p_ + 1) == '/') {
          // Consumes the second slash here, as run steps over one character only.
          ++p_;
          return go(State::SpecialAuthorityIgnoreSlashes, Step::Next);
        }
        return go(State::Relative, Step::Again);
      case State::PathOrAuthority:
        return c == '/' ? go(State::Authority, Step::Next) : go(State::Path, Step::Again);
      case State::Relative: return relative(c);
      case State::RelativeSlash:
        // A second slash starts a new authority. Otherwise the reference is "/path": it keeps the
        // base's authority, and url_.path is still empty, so the base's path is dropped.
        if (is_slash(c)) return go(special_ ? State::SpecialAuthorityIgnoreSlashes : State::Authority, Step::Next);
        copy_authority_from_base();
        return go(State::Path, Step::Again);
      case State::SpecialAuthoritySlashes:
        if (c == '/' && at(p_ + 1) == '/') {
          ++p_;
          return go(State::SpecialAuthorityIgnoreSlashes, Step::Next);
        }
        // Missing slashes are tolerated: without a base, "http:example.com" still reads
        // example.com as the host.
        return go(State::SpecialAuthorityIgnoreSlashes, Step::Again);
      case State::SpecialAuthorityIgnoreSlashes:
        return c == '/' || c == '\\' ? Step::Next : go(State::Authority, Step::Again);
      case State::Authority: return authority(c);
      case State::Host: return host(c);
      case State::Port: return port(c);
      case State::File: return file(c);
      case State::FileSlash: return file_slash(c);
      case State::FileHost: return file_host(c);
      case State::PathStart: return path_start(c);
      case State::Path: return path(c);
      case State::OpaquePath:
        if (c == '?') return start_query();
        if (c == '#') return start_fragment();
        if (c != kEof) append_encoded(url_.path, c, kC0ControlSet);
        return Step::Next;
      case State::Query:
        if (c == '#') return start_fragment();
        if (c != kEof) append_encoded(*url_.query, c, special_ ? kSpecialQuerySet : kQuerySet);
        return Step::Next;
      case State::Fragment:
        if (c != kEof) append_encoded(*url_.fragment, c, kFragmentSet);
        return Step::Next;
    }
    return Step::Fail;
  }

  Step scheme(int c) {
    if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
      buffer_ += to_lower(static_cast<char>(c));
      return Step::Next;
    }
    if (c != ':') {
      // Not a scheme after all: start over as a relative reference.
      buffer_.clear();
      p_ = 0;
      return go(State::NoScheme, Step::Again);
    }
    set_scheme(std::move(buffer_));
    // A moved-from string has no guaranteed content, and the next state needs an empty buffer.
    buffer_.clear();
    if (url_.scheme == "file") return go(State::File, Step::Next);
    if (special_) {
      const bool same_as_base = base_ && base_->scheme == url_.scheme;
      return go(same_as_base ? State::SpecialRelativeOrAuthority : State::SpecialAuthoritySlashes, Step::Next);
    }
    // "foo:/" leads to a path or an authority, while "mailto:x" has an opaque path that is never
    // split into segments. The slash is consumed here, so the next state sees what follows it.
    if (at(p_ + 1) == '/') {
      ++p_;
      return go(State::PathOrAuthority, Step::Next);
    }
    url_.opaque_path = true;
    return go(State::OpaquePath, Step::Next);
  }

  Step no_scheme(int c) {
    // A relative reference needs a base, and one with an opaque path can take nothing but a
    // fragment.
    if (!base_ || (base_->opaque_path && c != '#')) return Step::Fail;
    if (base_->opaque_path) {
      set_scheme(base_->scheme);
      url_.path = base_->path;
      url_.opaque_path = true;
      url_.query = base_->query;
      return start_fragment();
    }
    return go(base_is_file() ? State::File : State::Relative, Step::Again);
  }

  Step relative(int c) {
    set_scheme(base_->scheme);
    if (is_slash(c)) return go(State::RelativeSlash, Step::Next);
    copy_authority_from_base();
    url_.path = base_->path;
    url_.query = base_->query;
    if (c == '?') return start_query();
    if (c == '#') return start_fragment();
    if (c == kEof) return Step::Next;
    // Everything was copied first because an empty or "#" reference keeps the base's query. Once
    // there is a path the query goes, and so does the last segment: "c" against "/a/b?q" gives
    // "/a/c".
    url_.query.reset();
    shorten_path();
    return go(State::Path, Step::Again);
  }

  Step authority(int c) {
    if (c == '@') {
      // The previous "@" turned out to belong to the credentials, so it is put back encoded. In
      // "a@b@h" the username is first "a", then "a%40b", and h is the host.
      if (at_sign_seen_) buffer_.insert(0, "%40");
      at_sign_seen_ = true;
      for (const char b : buffer_) {
        // The first colon splits name from password and is dropped; later ones are data, so
        // "u:p:q" has the password "p%3Aq".
        if (b == ':' && !password_token_seen_) {
          password_token_seen_ = true;
          continue;
        }
        append_encoded(password_token_seen_ ? url_.password : url_.username, b, kUserinfoSet);
      }
      buffer_.clear();
      return Step::Next;
    }
    if (ends_part(c)) {
      if (at_sign_seen_ && buffer_.empty()) return Step::Fail;
      // Read the text after the last "@" again, as the host.
      p_ -= buffer_.size();
      buffer_.clear();
      return go(State::Host, Step::Again);
    }
    // Kept raw, one byte for each step of p_, because the rewind above counts on buffer_.size().
    buffer_ += static_cast<char>(c);
    return Step::Next;
  }

  Step host(int c) {
    // Inside brackets a colon belongs to the IPv6 address, so "[::1]:80" starts its port at the
    // last colon.
    if (c == ':' && !inside_brackets_) {
      if (buffer_.empty()) return Step::Fail;
      url_.host = parse_host(buffer_, special_);
      if (!url_.host) return Step::Fail;
      buffer_.clear();
      return go(State::Port, Step::Next);
    }
    if (ends_part(c)) {
      if (special_ && buffer_.empty()) return Step::Fail;
      url_.host = parse_host(buffer_, special_);
      if (!url_.host) return Step::Fail;
      buffer_.clear();
      return go(State::PathStart, Step::Again);
    }
    if (c == '[') inside_brackets_ = true;
    if (c == ']') inside_brackets_ = false;
    buffer_ += static_cast<char>(c);
    return Step::Next;
  }

  Step port(int c) {
    if (is_digit(c)) {
      buffer_ += static_cast<char>(c);
      return Step::Next;
    }
    if (!ends_part(c)) return Step::Fail;
    if (!buffer_.empty()) {
      // Skips leading zeros but leaves the last digit, so "000" still reads as 0 and "00080" as
      // 80.
      const std::size_t first = std::min(buffer_.find_first_not_of('0'), buffer_.size() - 1);
      std::uint16_t value = 0;
      const auto [end, error] = std::from_chars(buffer_.data() + first, buffer_.data() + buffer_.size(), value);
      if (error != std::errc{} || end != buffer_.data() + buffer_.size()) return Step::Fail;
      if (value == default_port(url_.scheme)) url_.port.reset();
      else url_.port = value;
      buffer_.clear();
    }
    return go(State::PathStart, Step::Again);
  }

  Step file(int c) {
    set_scheme("file");
    url_.host.emplace();
    if (c == '/' || c == '\\') return go(State::FileSlash, Step::Next);
    if (!base_is_file()) return go(State::Path, Step::Again);
    url_.host = base_->host;
    url_.path = base_->path;
    url_.query = base_->query;
    if (c == '?') return start_query();
    if (c == '#') return start_fragment();
    if (c == kEof) return Step::Next;
    url_.query.reset();
    if (starts_with_windows_drive_letter(in_.substr(p_))) url_.path.clear();
    else shorten_path();
    return go(State::Path, Step::Again);
  }

  Step file_slash(int c) {
    if (c == '/' || c == '\\') return go(State::FileHost, Step::Next);
    if (base_is_file()) {
      url_.host = base_->host;
      const std::string_view drive = first_segment(base_->path);
      if (!starts_with_windows_drive_letter(in_.substr(p_)) && is_normalized_windows_drive_letter(drive)) {
        url_.path += '/';
        url_.path += drive;
      }
    }
    return go(State::Path, Step::Again);
  }

  Step file_host(int c) {
    if (!(c == kEof || c == '/' || c == '\\' || c == '?' || c == '#')) {
      buffer_ += static_cast<char>(c);
      return Step::Next;
    }
    // "file://C:/x" names a drive, not a host; the path state takes the buffer as it is.
    if (is_windows_drive_letter(buffer_)) return go(State::Path, Step::Again);
    if (!buffer_.empty()) {
      url_.host = parse_host(buffer_, true);
      if (!url_.host) return Step::Fail;
      if (*url_.host == "localhost") url_.host->clear();
      buffer_.clear();
    } else {
      url_.host.emplace();
    }
    return go(State::PathStart, Step::Again);
  }

  Step path_start(int c) {
    if (special_) return go(State::Path, is_slash(c) ? Step::Next : Step::Again);
    if (c == '?') return start_query();
    if (c == '#') return start_fragment();
    if (c == kEof) return Step::Next;
    return go(State::Path, c == '/' ? Step::Next : Step::Again);
  }

  // Gathers one encoded segment and applies it when the segment ends, so dot segments are resolved
  // as they come: for "/a/../b" the path is "/a", then empty, then "/b".
  Step path(int c) {
    if (!ends_part(c)) {
      append_encoded(buffer_, c, kPathSet);
      return Step::Next;
    }
    const bool slash = is_slash(c);
    if (is_double_dot(buffer_)) {
      shorten_path();
      // When a dot segment comes last, the path must still end in a slash: "/a/b/.." gives "/a/".
      // If a slash follows, the next segment adds its own.
      if (!slash) url_.path += '/';
    } else if (is_single_dot(buffer_)) {
      if (!slash) url_.path += '/';
    } else {
      // Only the first segment can be a drive, hence the test for an empty path.
      if (url_.scheme == "file" && url_.path.empty() && is_windows_drive_letter(buffer_)) buffer_[1] = ':';
      url_.path += '/';
      url_.path += buffer_;
    }
    buffer_.clear();
    if (c == '?') return start_query();
    if (c == '#') return start_fragment();
    return Step::Next;
  }

  std::string_view in_;
  const Url* base_;
  Url url_;
  // Shared by the states, so a state that hands over must leave it empty. The one exception is a
  // drive letter passed from file_host to path.
  std::string buffer_;
  std::size_t p_ = 0;
  State state_ = State::SchemeStart;
  bool special_ = false;
  bool at_sign_seen_ = false;
  bool inside_brackets_ = false;
  bool password_token_seen_ = false;
};

bool is_c0_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }

// Plus signs are replaced before decoding; the other way round, an escaped "%2B" would also turn
// into a space. "a+b%2Bc" gives "a b+c".
std::string decode_form_component(std::string_view text) {
  std::string plus_as_space(text);
  for (char& c : plus_as_space)
    if (c == '+') c = ' ';
  return percent::decode(plus_as_space);
}

}  // namespace

// Compares exactly, so the scheme must be lower-case already, as the parser stores it.
bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool Url::special() const { return is_special_scheme(scheme); }

std::string Url::href() const {
  std::string out;
  // The 16 covers the separators and a port, which come to at most 13 characters.
  out.reserve(scheme.size() + username.size() + password.size() + host.value_or("").size() + path.size() +
              query.value_or("").size() + fragment.value_or("").size() + 16);
  out += scheme;
  out += ':';
  // Asks whether there is a host, not whether it is empty: a file URL has an empty one and still
  // needs the "//".
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) {
        out += ':';
        out += password;
      }
      out += '@';
    }
    out += host_string();
  } else if (!opaque_path && path.starts_with("//")) {
    // Without "/." the first empty segment would read back as an authority.
    out += "/.";
  }
  out += path;
  if (query) {
    out += '?';
    out += *query;
  }
  if (fragment) {
    out += '#';
    out += *fragment;
  }
  return out;
}

std::string Url::origin() const {
  if (scheme == "blob") {
    const auto inner = parse(path);
    if (inner && (inner->scheme == "http" || inner->scheme == "https")) return inner->origin();
    return "null";
  }
  if (!special() || scheme == "file") return "null";
  return scheme + "://" + host_string();
}

std::string Url::host_string() const {
  if (!host) return {};
  if (!port) return *host;
  return *host + ':' + std::to_string(*port);
}

// An empty query gives "" here although href still writes its "?"; hash treats the fragment the
// same way.
std::string Url::search() const { return query && !query->empty() ? '?' + *query : std::string(); }

std::string Url::hash() const { return fragment && !fragment->empty() ? '#' + *fragment : std::string(); }

// The views point into path, so they last only while this Url lives and its path is unchanged.
// Empty segments are kept: "/a//b/" gives "a", "", "b" and "".
std::vector<std::string_view> Url::path_segments() const {
  std::vector<std::string_view> segments;
  if (opaque_path) return segments;
  std::string_view rest = path;
  while (!rest.empty()) {
    rest.remove_prefix(1);
    const std::size_t slash = rest.find('/');
    segments.push_back(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  return segments;
}

std::optional<Url> parse(std::string_view input, const Url* base) {
  while (!input.empty() && is_c0_or_space(input.front())) input.remove_prefix(1);
  while (!input.empty() && is_c0_or_space(input.back())) input.remove_suffix(1);
  // Input without tabs or line breaks is parsed in place, without a copy.
  if (input.find_first_of("\t\n\r") == std::string_view::npos) return Parser(input, base).run();
  // Must live until run returns, since the parser only views it; the Url that comes back owns its
  // strings.
  std::string cleaned;
  cleaned.reserve(input.size());
  for (const char c : input)
    if (c != '\t' && c != '\n' && c != '\r') cleaned += c;
  return Parser(cleaned, base).run();
}

std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view input) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!input.empty()) {
    const std::size_t amp = input.find('&');
    const std::string_view piece = input.substr(0, amp);
    // Moves on before the empty piece is skipped, or "&&" would loop forever.
    input = amp == std::string_view::npos ? std::string_view() : input.substr(amp + 1);
    if (piece.empty()) continue;
    // Splits at the first "=": "a=b=c" is "a" with "b=c", and a piece without one has an empty
    // value. Repeated names are kept, in input order.
    const std::size_t eq = piece.find('=');
    const std::string_view name = piece.substr(0, eq);
    const std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    pairs.emplace_back(decode_form_component(name), decode_form_component(value));
  }
  return pairs;
}

}  // namespace morva::url
