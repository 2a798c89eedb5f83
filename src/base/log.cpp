#include "base/log.h"

#include <cerrno>
#include <string>

#include <unistd.h>

namespace morva::base {

void diag(std::string_view prefix, std::string_view message) {
  std::string line;
  line.reserve(prefix.size() + message.size() + 2);
  line.append(prefix).append(" ").append(message).append("\n");
  // One write keeps concurrent lines whole; a short write or a closed stderr is not worth
  // more than that to a diagnostic.
  while (::write(STDERR_FILENO, line.data(), line.size()) < 0 && errno == EINTR) {
  }
}

}  // namespace morva::base
