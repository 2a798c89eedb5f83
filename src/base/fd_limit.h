#pragma once
// The process's limit on open file descriptors.

#include <cstdint>
#include <limits>

namespace morva::fd_limit {

// The most the soft limit is raised to: enough for the calls and connections the client may
// hold at once, and far below what a careless loop would exhaust the system with.
inline constexpr std::uint64_t ceiling = 65'536;

// A limit of "no limit", as the system reports it.
inline constexpr std::uint64_t unlimited = std::numeric_limits<std::uint64_t>::max();

// The soft limit to run under, given the current soft and hard limits: raised toward the hard
// one, up to `top`, as programs that hold many connections do (a login's soft limit, 1,024 on
// Debian, is meant for programs that still use select()). A soft limit already at or above
// that stays where it is: it is never lowered.
std::uint64_t decide(std::uint64_t soft, std::uint64_t hard, std::uint64_t top = ceiling);

// Sets the soft limit to what `decide` says. The soft limit in force after (0 when it cannot
// be read).
std::uint64_t raise();

// The soft limit the process runs under now; `unlimited` when there is none.
std::uint64_t soft();

}  // namespace morva::fd_limit
