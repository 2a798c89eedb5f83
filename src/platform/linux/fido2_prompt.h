#pragma once
// What a security-key ceremony asks of the user, shown by the desktop over the anchor window:
// insert a key, touch it, or type its PIN, always with Cancel. Header only: the scripted
// desktop provides it without linking the authenticator.

#include <functional>
#include <optional>
#include <string>

#include "framework/window.h"

namespace morva::fido2 {

enum class PromptStep { Insert, Touch, Pin };

struct PromptState {
  std::string rp_id;
  PromptStep step = PromptStep::Insert;
  std::optional<int> retries;  // Pin: the PIN tries the key has left, when it told
};

// The user's answer: a PIN, or nothing for Cancel. Called on the main thread.
using PromptAnswer = std::function<void(std::optional<std::string> pin)>;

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
  }
  return "";
}

}  // namespace morva::fido2
