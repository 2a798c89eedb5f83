#pragma once
// The process's limit on open file descriptors.

#include <cstdint>

namespace morva::fd_limit {

// The most the soft limit is raised to: enough for the calls and connections the client may
// hold at once, and far below what a careless loop would exhaust the system with.
inline constexpr std::uint64_t ceiling = 65'536;

// Raises the soft limit toward the hard one, up to `ceiling`, as programs that hold many
// connections do: a login's soft limit (1,024 on Debian) is meant for programs that still use
// select(). A soft limit already higher stays. The soft limit in force after.
std::uint64_t raise();

// The soft limit the process runs under now; the largest number when there is none.
std::uint64_t soft();

}  // namespace morva::fd_limit
