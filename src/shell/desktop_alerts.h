#pragma once
// Desktop alerts: notifications, the unread badge and attention requests.

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "base/poison.h"

namespace morva::desktop_alerts {

// The target route of the last toast posted while the main window had no focus, and when.
struct LastToast {
  poison::Mutex<std::optional<std::pair<std::string, std::chrono::steady_clock::time_point>>> slot;
};

}  // namespace morva::desktop_alerts
