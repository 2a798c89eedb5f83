#pragma once
// The page's push-notification commands. The desktop has no push service, so every command
// answers "NotSupported"; "push_set_tags" still reads and cleans the page's conversations first,
// which is where its one other answer (too many conversations) comes from.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "framework/app.h"

namespace morva::push {

// The push commands' error, sent as {"code", "message"} in that order.
struct PushError {
  std::string code;
  std::string message;

  static PushError not_supported();
  OrderedJson to_json() const;
};

struct PreviewKey {
  std::string key;
  std::uint64_t epoch = 0;
};

struct PreviewMember {
  std::string key;
  std::string name;
};

// One conversation of "push_set_tags".
struct PushTag {
  std::string tag;
  std::string title;
  std::string route;
  bool muted = false;
  std::optional<std::int64_t> muted_until;
  std::optional<std::string> group_id;
  std::vector<PreviewKey> preview_keys;
  std::vector<PreviewMember> members;
};

enum class PreviewMode { Off, Name, Full };

inline constexpr std::size_t kMaxEntries = 2000;

// "off", "name", anything else (or nothing) full.
PreviewMode preview_mode(const std::optional<std::string>& text);

// The entries that pass the tag, route and title rules, in their order, titles trimmed and cut,
// preview material kept only where it is whole; too many entries is the one error.
std::expected<std::vector<PushTag>, PushError> clean_tags(std::vector<PushTag> entries);
// 22 characters of unpadded base64url.
bool valid_tag(std::string_view text);
// One of the in-app routes a conversation may open, with a plain id.
bool valid_route(std::string_view text);
PushTag clean_preview(PushTag tag);

// The page's "entries" argument at JSON pointer `at`, each record an object or an array of its
// field values. `repeated_keys` are the pointers of keys the page's JSON gave twice: a repeated
// field refuses its record. The error is the reader's account, naming the field.
Result<std::vector<PushTag>> read_tags(const Json& entries, std::string_view at,
                                                           const std::vector<std::string>& repeated_keys);

boost::asio::awaitable<void> push_register(framework::App& app, framework::InvokeRequest call, framework::Responder r);
boost::asio::awaitable<void> push_unregister(framework::App& app, framework::InvokeRequest call,
                                             framework::Responder r);
boost::asio::awaitable<void> push_set_tags(framework::App& app, framework::InvokeRequest call, framework::Responder r);
boost::asio::awaitable<void> push_clear_previews(framework::App& app, framework::InvokeRequest call,
                                                 framework::Responder r);
boost::asio::awaitable<void> push_take_launch_target(framework::App& app, framework::InvokeRequest call,
                                                     framework::Responder r);

}  // namespace morva::push
