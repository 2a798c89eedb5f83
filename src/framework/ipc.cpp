/*
 * Turns a page request into a payload and carries its single answer back. `decode_call` picks JSON
 * or raw bytes by the content type found through Headers. A Responder's copies share one Slot,
 * whose atomic flag lets the first answer through to the sink and whose destructor rejects a call
 * that got none.
 */
#include "framework/ipc.h"

#include <algorithm>
#include <atomic>

#include "base/ascii.h"
#include "base/json_read.h"

namespace morva::framework {

namespace {
// ASCII only: header names are ASCII, and the locale's tolower costs a call a byte.
std::string lower(std::string s) {
  for (auto& c : s) c = ascii::lower(c);
  return s;
}
using ascii::iequals;
// The media type without its parameters: "Application/JSON; charset=utf-8" is application/json.
bool is_json_type(std::string_view type) {
  type = type.substr(0, type.find(';'));
  const auto first = type.find_first_not_of(" \t");
  // A blank type stops here, because `substr` throws when given npos as its start.
  if (first == std::string_view::npos) return false;
  type = type.substr(first, type.find_last_not_of(" \t") - first + 1);
  return iequals(type, "application/json");
}
}  // namespace

Result<Payload> decode_call(const Headers& headers, Bytes body, std::vector<std::string>* repeated_keys) {
  if (!is_json_type(headers.get("content-type").value_or(""))) return Payload(std::move(body));
  // Handled before parsing, since empty text is not valid JSON.
  if (body.empty()) return Payload(Json::object());
  auto args = json_read::parse(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()),
                               {.repeated_keys = repeated_keys});
  if (!args) return fail("the call's arguments are not valid JSON: " + args.error().text);
  return Payload(std::move(*args));
}

Headers::Headers(std::initializer_list<std::pair<std::string, std::string>> list) {
  for (const auto& [name, value] : list) add(name, value);
}

// Keeps earlier values of the same name; `get` then returns the one added first.
void Headers::add(std::string name, std::string value) {
  entries_.emplace_back(lower(std::move(name)), std::move(value));
}

void Headers::set(std::string name, std::string value) {
  name = lower(std::move(name));
  std::erase_if(entries_, [&](const auto& e) { return e.first == name; });
  entries_.emplace_back(std::move(name), std::move(value));
}

// The view points into the stored entry, so a later `add` or `set` may leave it dangling.
std::optional<std::string_view> Headers::get(std::string_view name) const {
  // Stored names are lower-case already.
  for (const auto& [n, v] : entries_)
    if (n.size() == name.size() && iequals(n, name)) return std::string_view(v);
  return std::nullopt;
}

struct Responder::Slot {
  std::string cmd;
  Sink sink;
  std::atomic<bool> answered{false};

  void answer(InvokeResponse r) {
    // The exchange is one atomic step: of two threads answering together, one sees false and calls
    // the sink, on its own thread. The flag is set before the sink runs, so `answered` can be true
    // while delivery is still under way.
    if (answered.exchange(true)) return;
    sink(std::move(r));
  }
  ~Slot() {
    // Runs on whichever thread drops the last copy. Destructors are noexcept, so a sink that
    // throws here ends the process.
    if (!answered.load())
      sink(InvokeResponse{InvokeResponse::Kind::Reject, OrderedJson("Command " + cmd + " did not answer"), {}});
  }
};

Responder::Responder(std::string cmd, Sink sink)
    : slot_(std::make_shared<Slot>(std::move(cmd), std::move(sink))) {}

void Responder::resolve(OrderedJson value) const {
  slot_->answer({InvokeResponse::Kind::Json, std::move(value), {}});
}
void Responder::resolve_bytes(Bytes bytes) const {
  slot_->answer({InvokeResponse::Kind::Bytes, nullptr, std::move(bytes)});
}
void Responder::reject(OrderedJson error) const {
  slot_->answer({InvokeResponse::Kind::Reject, std::move(error), {}});
}
void Responder::reject(const Error& error) const { reject(OrderedJson(error.text)); }
bool Responder::answered() const { return slot_->answered.load(); }

}  // namespace morva::framework
