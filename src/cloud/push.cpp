/*
 * Reads and cleans the page's list of push conversations, and rejects every push command as not
 * supported. push_set_tags does the real work: read_tags turns JSON into PushTag records using
 * tables of fields, clean_tags trims them and drops unusable ones, and only then comes the
 * NotSupported answer. A reading error fails the whole call, while a conversation that reads well
 * but breaks a rule is dropped by itself, or loses just its preview. The other commands reject at
 * once without looking at their arguments.
 */
#include "cloud/push.h"

#include <algorithm>
#include <array>
#include <span>
#include <utility>

#include "base/ascii.h"
#include "base/utf8.h"
#include "framework/args.h"
#include "identity/native_signin.h"

namespace morva::push {

namespace args = framework::args;

PushError PushError::not_supported() { return {"NotSupported", "Push notifications are Android-only"}; }

OrderedJson PushError::to_json() const {
  OrderedJson j = OrderedJson::object();
  j["code"] = code;
  j["message"] = message;
  return j;
}

// An empty optional equals no string, so a missing setting gives Full, as does any unknown text.
// The match is case-sensitive: "Off" also gives Full.
PreviewMode preview_mode(const std::optional<std::string>& text) {
  if (text == "off") return PreviewMode::Off;
  if (text == "name") return PreviewMode::Name;
  return PreviewMode::Full;
}

namespace {

// Limits named Chars count decoded characters and those named Bytes count bytes. A title of 120
// characters can therefore take up to 480 bytes in UTF-8.
constexpr std::size_t kMaxTitleChars = 120;
constexpr std::size_t kMaxNameChars = 80;
constexpr std::size_t kMaxMembersLooked = 1000;
constexpr std::size_t kMaxPreviewKeys = 8;
constexpr std::size_t kMaxGroupIdBytes = 256;
constexpr std::size_t kMaxRouteIdBytes = 256;

// `text` trimmed of white space at both ends and cut to its first `max_chars` characters.
std::string trimmed_and_cut(std::string_view text, std::size_t max_chars) {
  text = utf8::trim_white_space(text);
  std::size_t end = 0;
  // utf8::next moves end past one whole character, so the cut never splits one: with a limit of 2,
  // "aéb" becomes "aé", which is 3 bytes. Trimming comes first so that leading white space does
  // not use up the limit.
  for (std::size_t chars = 0; end < text.size() && chars < max_chars; ++chars) utf8::next(text, end);
  return std::string(text.substr(0, end));
}

// Leaves out &, #, / and ?, so an id cannot add a second query parameter or a fragment to its
// route. Other characters have to arrive percent-encoded.
bool route_id_char(char c) {
  return ascii::is_alnum(c) || c == '%' || c == '-' || c == '.' || c == ':' || c == '_' || c == '~';
}

// The range 0x21 to 0x7E is visible ASCII, which excludes the space as well as control characters.
bool good_group_id(const std::optional<std::string>& id) {
  return id && !id->empty() && id->size() <= kMaxGroupIdBytes &&
         std::ranges::all_of(*id, [](char c) { return c >= 0x21 && c <= 0x7E; });
}

}  // namespace

bool valid_tag(std::string_view text) {
  return text.size() == 22 && std::ranges::all_of(text, ascii::is_base64url);
}

bool valid_route(std::string_view text) {
  static constexpr std::array<std::string_view, 5> kPrefixes{"/dm?id=", "/channel?id=", "/docs?id=", "/sheets?id=",
                                                             "/books?id="};
  // No prefix is the beginning of another, so the first match settles the answer. /dm?id=a%20b is
  // accepted; /dm?id=a&x=1 fails on the &, and /dm?id= fails because the id is empty.
  for (auto prefix : kPrefixes) {
    if (!text.starts_with(prefix)) continue;
    const auto id = text.substr(prefix.size());
    return !id.empty() && id.size() <= kMaxRouteIdBytes && std::ranges::all_of(id, route_id_char);
  }
  return false;
}

// The preview is all or nothing: it needs a good group id, one to eight keys that are all well
// formed, and at least one usable member. Bad members are skipped one by one, but a single bad key
// removes the whole preview. The tag, title and route are left alone either way.
PushTag clean_preview(PushTag tag) {
  const bool keys_good = !tag.preview_keys.empty() && tag.preview_keys.size() <= kMaxPreviewKeys &&
                         std::ranges::all_of(tag.preview_keys, [](const PreviewKey& k) {
                           return native_signin::token_shaped(k.key);
                         });
  std::vector<PreviewMember> kept;
  // The limit is on members examined, not on members kept: if the first 1000 are all bad, the next
  // one is not tried. The span points into tag.members, so that vector must not change until the
  // loop is done.
  const auto looked = std::span(tag.members).first(std::min(tag.members.size(), kMaxMembersLooked));
  for (auto& member : looked) {
    if (!native_signin::token_shaped(member.key)) continue;
    auto name = trimmed_and_cut(member.name, kMaxNameChars);
    if (name.empty()) continue;
    // Moves the key out of tag.members. The old vector is then either replaced by kept or cleared,
    // so the emptied strings are not seen.
    kept.push_back({std::move(member.key), std::move(name)});
  }
  if (good_group_id(tag.group_id) && keys_good && !kept.empty()) {
    tag.members = std::move(kept);
  } else {
    // Clears all three fields together, so later code finds either a complete preview or none.
    tag.group_id.reset();
    tag.preview_keys.clear();
    tag.members.clear();
  }
  return tag;
}

std::expected<std::vector<PushTag>, PushError> clean_tags(std::vector<PushTag> entries) {
  // Counts the entries as they came, before cleaning, so invalid ones use up the limit too. Going
  // over it fails the call instead of cutting the list.
  if (entries.size() > kMaxEntries) return std::unexpected(PushError{"Invalid", "too many conversations"});
  std::vector<PushTag> kept;
  for (auto& entry : entries) {
    // Dropped without an error, so one bad conversation does not cost the page the rest. Two
    // entries with the same tag are both kept, in their original order.
    if (!valid_tag(entry.tag) || !valid_route(entry.route)) continue;
    auto title = trimmed_and_cut(entry.title, kMaxTitleChars);
    if (title.empty()) continue;
    entry.title = std::move(title);
    kept.push_back(clean_preview(std::move(entry)));
  }
  return kept;
}

// ---------------------------------------------------------------------------------------------
// Reading the page's records. Each is an object (unknown keys ignored, a known key given twice
// refused) or an array of its field values in table order, the required ones first.

namespace {

using Read = Result<>;
using Repeated = std::vector<std::string>;

Read read_string(const Json& j, std::string& out) {
  // The null pointer is never a place to write to; its type tells args::read what to read.
  out = MORVA_TRY(args::read(j, static_cast<std::string*>(nullptr)));
  return {};
}

Read read_optional_string(const Json& j, std::optional<std::string>& out) {
  if (j.is_null()) return {};
  // emplace creates the string before it is read. If the read fails, read_record returns the error
  // and the half-filled record is discarded.
  return read_string(j, out.emplace());
}

Read read_bool(const Json& j, bool& out) {
  out = MORVA_TRY(args::read(j, static_cast<bool*>(nullptr)));
  return {};
}

Read read_optional_i64(const Json& j, std::optional<std::int64_t>& out) {
  if (j.is_null()) return {};
  // Tested first because is_number_integer is also true for unsigned values, and get would wrap a
  // large one to a negative number. 9223372036854775807 is accepted and 9223372036854775808
  // refused.
  if (j.is_number_unsigned()) {
    if (j.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
      return fail("invalid value: integer `" + j.dump() + "`, expected i64");
    out = static_cast<std::int64_t>(j.get<std::uint64_t>());
    return {};
  }
  if (j.is_number_integer()) {
    out = j.get<std::int64_t>();
    return {};
  }
  return fail(args::mismatch(j, "i64"));
}

Read read_u64(const Json& j, std::uint64_t& out) {
  if (j.is_number_unsigned()) {
    out = j.get<std::uint64_t>();
    return {};
  }
  // Reached by values stored as signed: -1 is refused, while a signed 7 is accepted. Fractions
  // fall through to the mismatch.
  if (j.is_number_integer()) {
    if (j.get<std::int64_t>() < 0) return fail("invalid value: integer `" + j.dump() + "`, expected u64");
    out = static_cast<std::uint64_t>(j.get<std::int64_t>());
    return {};
  }
  return fail(args::mismatch(j, "u64"));
}

// One row of a record's table. Objects are matched by name and arrays by the row's position, so
// moving a row changes which array value goes into which field. The reader is a plain function
// pointer, so its lambda cannot capture; at and repeated are passed in for rows that hold nested
// records.
template <class R>
struct Field {
  std::string_view name;
  bool required;
  Read (*read)(const Json& j, R& out, const std::string& at, const Repeated& repeated);
};

template <class R, std::size_t N>
Result<R> read_record(const Json& j, const std::string& at, const Repeated& repeated,
                                          std::string_view what, const std::array<Field<R>, N>& fields) {
  R out;
  if (j.is_object()) {
    for (const auto& f : fields) {
      const std::string field_at = at + "/" + std::string(f.name);
      // A parsed object holds one value per key, so duplicates can only be recognised from the
      // list of paths in repeated, such as /entries/0/tag. Fields are visited in table order, so
      // with several faults the first row at fault gives the message.
      if (std::ranges::find(repeated, field_at) != repeated.end())
        return fail("duplicate field `" + std::string(f.name) + "`");
      auto it = j.find(f.name);
      if (it == j.end()) {
        if (f.required) return fail("missing field `" + std::string(f.name) + "`");
        continue;
      }
      MORVA_TRY(f.read(*it, out, field_at, repeated));
    }
    return out;
  }
  if (j.is_array()) {
    // Works only if the required rows come first, since a short array leaves out the last fields.
    // A PushTag has 3 required rows out of 8, so arrays of 3 to 8 values are accepted and one of 2
    // is refused.
    const auto required = static_cast<std::size_t>(std::ranges::count_if(fields, &Field<R>::required));
    if (j.size() < required)
      return fail("invalid length " + std::to_string(j.size()) + ", expected " + std::string(what) + " with " +
                    std::to_string(N) + " elements");
    if (j.size() > N) return fail("invalid length " + std::to_string(j.size()) + ", expected fewer elements in array");
    // Here the path is built from the position, not the name: the second preview key of the first
    // conversation is at /entries/0/6/1, as preview_keys is row 6.
    for (std::size_t i = 0; i < j.size(); ++i) MORVA_TRY(fields[i].read(j[i], out, at + "/" + std::to_string(i), repeated));
    return out;
  }
  return fail(args::mismatch(j, what));
}

template <class R>
Result<std::vector<R>> read_list(
    const Json& j, const std::string& at, const Repeated& repeated,
    Result<R> (*read_one)(const Json&, const std::string&, const Repeated&)) {
  if (!j.is_array()) return fail(args::mismatch(j, "a sequence"));
  std::vector<R> out;
  out.reserve(j.size());
  for (std::size_t i = 0; i < j.size(); ++i) {
    // The first element that cannot be read fails the whole list; nothing is skipped at this
    // stage.
    out.push_back(MORVA_TRY(read_one(j[i], at + "/" + std::to_string(i), repeated)));
  }
  return out;
}

Result<PreviewKey> read_preview_key(const Json& j, const std::string& at, const Repeated& rep) {
  // Both fields are required, so the array form must have exactly two values, the key and then the
  // epoch.
  static constexpr std::array<Field<PreviewKey>, 2> kFields{{
      {"key", true, [](const Json& v, PreviewKey& o, const std::string&, const Repeated&) { return read_string(v, o.key); }},
      {"epoch", true, [](const Json& v, PreviewKey& o, const std::string&, const Repeated&) { return read_u64(v, o.epoch); }},
  }};
  return read_record(j, at, rep, "struct PreviewKey", kFields);
}

Result<PreviewMember> read_member(const Json& j, const std::string& at, const Repeated& rep) {
  static constexpr std::array<Field<PreviewMember>, 2> kFields{{
      {"key", true, [](const Json& v, PreviewMember& o, const std::string&, const Repeated&) { return read_string(v, o.key); }},
      {"name", true, [](const Json& v, PreviewMember& o, const std::string&, const Repeated&) { return read_string(v, o.name); }},
  }};
  return read_record(j, at, rep, "struct PreviewMember", kFields);
}

Result<PushTag> read_tag(const Json& j, const std::string& at, const Repeated& rep) {
  // The three required rows must stay in front, and a new optional one belongs at the end so that
  // existing arrays keep their meaning. muted_until and group_id accept null, but preview_keys and
  // members do not, because read_list insists on an array.
  static constexpr std::array<Field<PushTag>, 8> kFields{{
      {"tag", true, [](const Json& v, PushTag& o, const std::string&, const Repeated&) { return read_string(v, o.tag); }},
      {"title", true, [](const Json& v, PushTag& o, const std::string&, const Repeated&) { return read_string(v, o.title); }},
      {"route", true, [](const Json& v, PushTag& o, const std::string&, const Repeated&) { return read_string(v, o.route); }},
      {"muted", false, [](const Json& v, PushTag& o, const std::string&, const Repeated&) { return read_bool(v, o.muted); }},
      {"muted_until", false,
       [](const Json& v, PushTag& o, const std::string&, const Repeated&) { return read_optional_i64(v, o.muted_until); }},
      {"group_id", false,
       [](const Json& v, PushTag& o, const std::string&, const Repeated&) { return read_optional_string(v, o.group_id); }},
      {"preview_keys", false,
       [](const Json& v, PushTag& o, const std::string& at, const Repeated& rep) -> Read {
         o.preview_keys = MORVA_TRY(read_list<PreviewKey>(v, at, rep, read_preview_key));
         return {};
       }},
      {"members", false,
       [](const Json& v, PushTag& o, const std::string& at, const Repeated& rep) -> Read {
         o.members = MORVA_TRY(read_list<PreviewMember>(v, at, rep, read_member));
         return {};
       }},
  }};
  return read_record(j, at, rep, "struct PushTag", kFields);
}

}  // namespace

Result<std::vector<PushTag>> read_tags(const Json& entries, std::string_view at,
                                                           const std::vector<std::string>& repeated_keys) {
  // at must be the same prefix that the entries in repeated_keys start with, here /entries. With
  // another prefix no path would match and duplicate keys would pass unnoticed.
  return read_list<PushTag>(entries, std::string(at), repeated_keys, read_tag);
}

// ---------------------------------------------------------------------------------------------
// The commands.

namespace {

void not_supported(const framework::Responder& r) { r.reject(PushError::not_supported().to_json()); }

}  // namespace

boost::asio::awaitable<void> push_register(framework::App&, framework::InvokeRequest, framework::Responder r) {
  not_supported(r);
  // With no co_await in the body, this statement is what makes the function a coroutine; without
  // it the function would end without returning an awaitable.
  co_return;
}

boost::asio::awaitable<void> push_unregister(framework::App&, framework::InvokeRequest, framework::Responder r) {
  not_supported(r);
  co_return;
}

// Arguments are checked in a fixed order before the final answer: entries present, entries
// readable, previews, then the number of conversations. A page with a mistake in its call
// therefore hears about that mistake and not about the platform.
boost::asio::awaitable<void> push_set_tags(framework::App&, framework::InvokeRequest call, framework::Responder r) {
  auto entries_json = args::required<const Json*>(call, "entries");
  if (!entries_json) co_return r.reject(Json(entries_json.error().text));
  auto entries = read_tags(**entries_json, "/entries", call.repeated_keys);
  if (!entries) co_return r.reject(Json(args::invalid(call.cmd, "entries", entries.error().text)));
  auto previews = args::optional<std::string>(call, "previews");
  if (!previews) co_return r.reject(Json(previews.error().text));

  auto cleaned = clean_tags(std::move(*entries));
  // Rejects with an object holding code and message, as not_supported does, while the argument
  // errors above are plain strings.
  if (!cleaned) co_return r.reject(cleaned.error().to_json());
  // Nothing on this desktop shows the conversations or their previews.
  (void)preview_mode(*previews);
  not_supported(r);
}

boost::asio::awaitable<void> push_clear_previews(framework::App&, framework::InvokeRequest, framework::Responder r) {
  not_supported(r);
  co_return;
}

boost::asio::awaitable<void> push_take_launch_target(framework::App&, framework::InvokeRequest,
                                                     framework::Responder r) {
  // Rejects instead of resolving with null, so the page can tell a missing feature from a launch
  // without a target.
  not_supported(r);
  co_return;
}

}  // namespace morva::push
