/*
 * Fills a buffer from getrandom, looping because one call may return fewer bytes than asked or be
 * interrupted by a signal.
 */
#include "crypto/random.h"

#include <sys/random.h>

#include <cerrno>

namespace morva::random {

std::expected<void, int> fill(std::span<std::byte> out) {
  while (!out.empty()) {
    const ssize_t n = ::getrandom(out.data(), out.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    out = out.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace morva::random
