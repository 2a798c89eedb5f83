#pragma once
// What an incoming URL means to the shell: a sign-in return, a route in the page, or nothing.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/poison.h"
#include "framework/app.h"
#include "identity/native_signin.h"
#include "net/url.h"

namespace morva::deep_link {

// The route of the last accepted deep link that the page has not taken yet.
struct PendingRoute {
  poison::Mutex<std::optional<std::string>> slot;
};

inline constexpr std::size_t kMaxWebRoute = 2048;

// A sign-in return: (flow id, browser code) when `url` is one, nothing otherwise. Pure.
using native_signin::auth_callback;

// "spc_" followed by 1 to 124 bytes of letters, digits, ".", "_" and "-".
bool is_space_id(std::string_view id);

// The URL up to the first "?" or "#", for log fields.
std::string redacted(std::string_view url);

// The page route of a link on one of the product's two web hosts, or nothing.
std::optional<std::string> web_route(const url::Url& link, std::string_view host1, std::string_view host2);

// The page route of a "morva" document link, or nothing.
std::optional<std::string> document_route(const url::Url& link);

// The page route of a deep link: a web link on one of the two hosts, or a document link. Pure.
std::optional<std::string> route(std::string_view url, std::string_view host1, std::string_view host2);

// The URLs of the deep-link plugin's new-URL payload, a JSON array of strings; none when the
// payload is anything else, one bad entry included.
std::vector<std::string> payload_urls(const Json& payload);

// Takes in a URL opened with the program. Main thread; never fails toward its caller.
void open(framework::App& app, std::string_view url);

// Answers the pending route and empties the slot; nothing when empty or poisoned.
std::optional<std::string> take_pending_route(PendingRoute& slot);

// The "take_pending_route" command.
void take_pending_route_command(framework::App& app, const framework::InvokeRequest& call,
                                const framework::Responder& responder);

}  // namespace morva::deep_link
