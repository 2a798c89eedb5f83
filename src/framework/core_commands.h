#pragma once
// The framework's and its plugins' own page commands ("plugin:window|close"), those this
// product offers: events, closing and dragging windows, the application's name and version,
// the deep-link plugin's current URLs and notifications.

#include <span>

#include "framework/command.h"

namespace morva::framework {

std::span<const Command> core_commands();

}  // namespace morva::framework
