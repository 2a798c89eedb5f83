#pragma once
// A page command: its name and how it runs, on the main thread or as a task of the async
// runtime. The framework's own commands and the application's are entries of this one type,
// looked up the same way.

#include <algorithm>
#include <array>
#include <span>
#include <string_view>
#include <variant>

#include "framework/ipc.h"
#include "task/runtime.h"

namespace morva::framework {

class App;

struct Command {
  // Runs on the main thread and answers before it returns.
  using Sync = void (*)(App&, const InvokeRequest&, const Responder&);
  // Runs as a task of the async runtime; the task's end is the answer.
  // The application outlives its runtime, so a task may hold it by reference.
  // The function itself is called as the call is dispatched, on the thread that took it and in
  // the order of the page's calls; the task it returns runs later. A command that must take its
  // place in that order before its task runs is a plain function that returns the task.
  using Async = boost::asio::awaitable<void> (*)(App&, InvokeRequest, Responder);

  std::string_view name;
  std::variant<Sync, Async> run;
};

// Tables are sorted by name length, then bytes: a lookup compares only names of the call's length.
constexpr bool command_order(std::string_view a, std::string_view b) {
  return a.size() != b.size() ? a.size() < b.size() : a < b;
}

template <std::size_t N>
constexpr std::array<Command, N> sorted_commands(std::array<Command, N> table) {
  std::ranges::sort(table, command_order, &Command::name);
  return table;
}

// The command named exactly `name` in a table in command_order, or nothing. Allocates nothing.
inline const Command* find_command(std::span<const Command> table, std::string_view name) {
  auto it = std::ranges::lower_bound(table, name, command_order, &Command::name);
  return it != table.end() && it->name == name ? &*it : nullptr;
}

}  // namespace morva::framework
