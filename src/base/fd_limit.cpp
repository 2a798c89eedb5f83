/*
 * Raises the soft limit on open descriptors toward the hard one: raise() reads both limits, lets
 * decide() pick the target and calls setrlimit only when that differs from the current value.
 */
#include "base/fd_limit.h"

#include <sys/resource.h>

#include <algorithm>

namespace morva::fd_limit {

std::uint64_t decide(std::uint64_t soft, std::uint64_t hard, std::uint64_t top) {
  // With top 65,536, a hard limit of 1,048,576 gives 65,536 and one of 4,096 gives 4,096.
  const std::uint64_t wanted = std::min(hard, top);
  return soft >= wanted ? soft : wanted;
}

namespace {

std::uint64_t from_system(rlim_t value) {
  return value == RLIM_INFINITY ? unlimited : static_cast<std::uint64_t>(value);
}

}  // namespace

std::uint64_t raise() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  const std::uint64_t soft = from_system(limit.rlim_cur);
  const std::uint64_t wanted = decide(soft, from_system(limit.rlim_max));
  if (wanted == soft) return soft;
  rlimit raised = limit;
  raised.rlim_cur = static_cast<rlim_t>(wanted);  // below the hard limit, so never "unlimited"
  return ::setrlimit(RLIMIT_NOFILE, &raised) == 0 ? wanted : soft;
}

std::uint64_t soft() {
  rlimit limit{};
  return ::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? from_system(limit.rlim_cur) : unlimited;
}

}  // namespace morva::fd_limit
