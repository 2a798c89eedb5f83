#include "crypto/random.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>

namespace morva::random {

bool fill(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::ranges::fill(out, std::uint8_t{0});
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace morva::random
