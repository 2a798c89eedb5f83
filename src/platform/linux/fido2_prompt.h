#pragma once
// What a security-key ceremony asks of the user, shown by the desktop over the anchor window:
// insert a key, touch it, type its PIN, or choose one of the accounts the key holds, always
// with Cancel. Header only: the scripted desktop provides it without linking the authenticator.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "framework/window.h"

namespace morva::fido2 {

enum class PromptStep { Insert, Touch, Pin, Choose };

// A passkey the key offers, as its user entity names it.
struct Account {
  std::optional<std::string> name;
  std::optional<std::string> display_name;
};

struct PromptState {
  std::string rp_id;
  PromptStep step = PromptStep::Insert;
  std::optional<int> retries;     // Pin: the PIN tries the key has left, when it told
  bool wrong_pin = false;         // Pin: asked again after the key refused the last one
  std::vector<Account> accounts;  // Choose: in the key's order
};

struct Cancel {};
// The user's answer: Cancel, a PIN, or the index of the chosen account.
using PromptReply = std::variant<Cancel, std::string, std::size_t>;
// Called on the main thread.
using PromptAnswer = std::function<void(PromptReply reply)>;

class Prompt {
 public:
  virtual ~Prompt() = default;
  // Main thread. Shows the prompt, or changes the one showing; the latest `answer` is the one
  // called. No time limit: it stays until the user answers or close() is called.
  virtual void show(const framework::Window& anchor, const PromptState& state, PromptAnswer answer) = 0;
  // Main thread. Nothing when no prompt shows.
  virtual void close() = 0;
};

inline const char* step_name(PromptStep step) {
  switch (step) {
    case PromptStep::Insert: return "insert";
    case PromptStep::Touch: return "touch";
    case PromptStep::Pin: return "pin";
    case PromptStep::Choose: return "choose";
  }
  return "";
}

}  // namespace morva::fido2
