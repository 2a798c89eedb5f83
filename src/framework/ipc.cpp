#include "framework/ipc.h"

#include <algorithm>
#include <atomic>
#include <cctype>

namespace morva::framework {

namespace {
std::string lower(std::string s) {
  std::ranges::transform(s, s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}
bool iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}
}  // namespace

Headers::Headers(std::initializer_list<std::pair<std::string, std::string>> list) {
  for (const auto& [name, value] : list) add(name, value);
}

void Headers::add(std::string name, std::string value) {
  entries_.emplace_back(lower(std::move(name)), std::move(value));
}

void Headers::set(std::string name, std::string value) {
  name = lower(std::move(name));
  std::erase_if(entries_, [&](const auto& e) { return e.first == name; });
  entries_.emplace_back(std::move(name), std::move(value));
}

std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& [n, v] : entries_)
    if (iequals(n, name)) return std::string_view(v);
  return std::nullopt;
}

struct Responder::Slot {
  std::string cmd;
  Sink sink;
  std::atomic<bool> answered{false};

  void answer(InvokeResponse r) {
    if (answered.exchange(true)) return;
    sink(std::move(r));
  }
  ~Slot() {
    if (!answered.load())
      sink(InvokeResponse{InvokeResponse::Kind::Reject, Json("Command " + cmd + " did not answer"), {}});
  }
};

Responder::Responder(std::string cmd, Sink sink)
    : slot_(std::make_shared<Slot>(std::move(cmd), std::move(sink))) {}

void Responder::resolve(Json value) const {
  slot_->answer({InvokeResponse::Kind::Json, std::move(value), {}});
}
void Responder::resolve_bytes(Bytes bytes) const {
  slot_->answer({InvokeResponse::Kind::Bytes, nullptr, std::move(bytes)});
}
void Responder::reject(Json error) const {
  slot_->answer({InvokeResponse::Kind::Reject, std::move(error), {}});
}
bool Responder::answered() const { return slot_->answered.load(); }

}  // namespace morva::framework
