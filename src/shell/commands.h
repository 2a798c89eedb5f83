#pragma once
// The page's command table: every command by name, and whether it runs on the main thread or
// as a task of the async runtime. The framework dispatches to it, after the access check and
// the decoding of the call.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "task/runtime.h"

#include "framework/app.h"
#include "framework/command.h"

namespace morva::commands {

using framework::App;
using framework::InvokeRequest;
using framework::Responder;
using framework::Command;

// The command named exactly `name`, or nothing. Allocates nothing.
const Command* find(std::string_view name);
// The whole table, in command_order: what the builder is given.
std::span<const Command> all();


// Answers with a command body's result: its value as JSON (null when it has none), or its
// error text.
template <class T>
void reply(const Responder& responder, const Result<T>& result) {
  if (!result) return responder.reject(result.error());
  if constexpr (std::is_void_v<T>)
    responder.resolve(nullptr);
  else
    responder.resolve(Json(*result));
}

}  // namespace morva::commands
