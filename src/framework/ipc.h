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

// One call of the page. The window, web view and origin come from the backend (the web view
// that carried the request and the engine-set origin), never from anything the page sent.
struct InvokeRequest {
  std::string cmd;
  std::variant<Json, Bytes> payload = Json::object();
  Headers headers;
  std::string window = "main";
  std::string webview = "main";
  std::string origin = "app://localhost";

  const Json* json() const { return std::get_if<Json>(&payload); }
  const Bytes* bytes() const { return std::get_if<Bytes>(&payload); }
};

// The answer to a call: JSON, raw bytes, or a rejection carrying a JSON value.
struct InvokeResponse {
  enum class Kind { Json, Bytes, Reject };
  Kind kind = Kind::Json;
  Json json;   // Json and Reject
  Bytes bytes;  // Bytes
};

// Answers a call exactly once. Copies share one answer slot, so a task may carry a copy off to
// another thread; later answers are dropped. A call that is never answered is rejected when the
// last copy goes away, so the page is never left waiting on a lost call.
class Responder {
 public:
  using Sink = std::function<void(InvokeResponse)>;
  Responder(std::string cmd, Sink sink);

  void resolve(Json value) const;
  void resolve_bytes(Bytes bytes) const;
  void reject(Json error) const;
  bool answered() const;

 private:
  struct Slot;
  std::shared_ptr<Slot> slot_;
};

}  // namespace morva::framework
