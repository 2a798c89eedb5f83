#pragma once
// What travels over the page bridge: a call from a page and its one answer.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "framework/json.h"

namespace morva::framework {

using Bytes = std::vector<std::uint8_t>;

// HTTP-style headers: names are stored lower-cased, lookups ignore case.
class Headers {
 public:
  Headers() = default;
  Headers(std::initializer_list<std::pair<std::string, std::string>> list);
  void add(std::string name, std::string value);
  void set(std::string name, std::string value);  // replaces every value of that name
  std::optional<std::string_view> get(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

// What a call carries: JSON arguments, or raw bytes.
using Payload = std::variant<Json, Bytes>;

// The payload of a call from its headers and body: JSON when the content type is
// application/json (an empty body is `{}`), the bytes as they are otherwise. JSON that does not
// parse, or nests deeper than the outside-JSON limit, is refused with
// "the call's arguments are not valid JSON: {reason}". A key given twice in one object keeps its
// later value; when `repeated_keys` is given, the JSON pointer of each such key is added to it.
Result<Payload> decode_call(const Headers& headers, Bytes body, std::vector<std::string>* repeated_keys = nullptr);

// One call of the page. The window, web view and origin come from the backend (the web view
// that carried the request and the engine-set origin), never from anything the page sent. They
// have no defaults: a call that does not say where it came from is refused.
struct InvokeRequest {
  std::string cmd;
  Payload payload = Json::object();
  Headers headers;
  std::string window;
  std::string webview;
  std::string origin;
  // JSON pointers of the keys the arguments gave twice (see decode_call): readers of records
  // that refuse a repeated field look here, since the decoded payload keeps only one value.
  std::vector<std::string> repeated_keys;

  const Json* json() const { return std::get_if<Json>(&payload); }
  const Bytes* bytes() const { return std::get_if<Bytes>(&payload); }
};

// The answer to a call: JSON, raw bytes, or a rejection carrying any JSON value. Answers keep
// the key order the code built them in.
struct InvokeResponse {
  enum class Kind { Json, Bytes, Reject };
  Kind kind = Kind::Json;
  OrderedJson json;  // Json and Reject
  Bytes bytes;  // Bytes
};

// Answers a call exactly once. Copies share one answer slot, so a task may carry a copy off to
// another thread; later answers are dropped. A call that is never answered is rejected when the
// last copy goes away, so the page is never left waiting on a lost call.
class Responder {
 public:
  using Sink = std::function<void(InvokeResponse)>;
  Responder(std::string cmd, Sink sink);

  void resolve(OrderedJson value) const;
  void resolve_bytes(Bytes bytes) const;
  void reject(OrderedJson error) const;
  void reject(const Error& error) const;  // its text
  bool answered() const;

 private:
  struct Slot;
  std::shared_ptr<Slot> slot_;
};

}  // namespace morva::framework
