#pragma once
// The page's command table: every command by name, whether it runs on the main thread or as a
// task of the async runtime, and the invoke handler that dispatches to it. Calls reach it only
// after the access check.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "framework/runtime.h"

#include "framework/app.h"

namespace morva::commands {

using framework::App;
using framework::InvokeRequest;
using framework::Responder;

// Runs on the main thread and answers before it returns.
using SyncFn = void (*)(App&, const InvokeRequest&, const Responder&);
// Runs as a task of the async runtime; the task's end is the answer.
// The application outlives its runtime, so a task may hold it by reference.
using AsyncFn = boost::asio::awaitable<void> (*)(App&, InvokeRequest, Responder);

struct Command {
  std::string_view name;
  SyncFn sync = nullptr;
  AsyncFn async = nullptr;
};

// The command named exactly `name`, or nothing. Allocates nothing.
const Command* find(std::string_view name);
std::span<const Command> all();

// The invoke handler: false (and the call untouched) for a name that is not in the table.
bool handle(App& app, InvokeRequest& call, Responder& responder);

// Raw-body commands carry their metadata in one request header; a value that is not only
// visible ASCII and tab counts as absent.
std::optional<std::string_view> raw_header(const InvokeRequest& call, std::string_view name);

// The payload as bytes: raw bytes as they are, JSON null as no bytes, a JSON array of integers
// 0 to 255 as those bytes; anything else is nothing.
std::optional<framework::Bytes> byte_body(const InvokeRequest& call);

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
