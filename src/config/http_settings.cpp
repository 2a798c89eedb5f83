/*
 * Appends each resolve entry of the settings to the caller's options, split at its last colon, and
 * passes on the extra CA file when set.
 */
#include "config/http_settings.h"

#include <charconv>

namespace morva::http_settings {

http_client::Options client_options(const release_settings::ReleaseSettings& settings, http_client::Options base) {
  for (const auto& [host_port, endpoint] : settings.resolve) {
    // Keys were checked as "host:port" when the settings were read.
    auto colon = host_port.rfind(':');
    std::uint16_t port = 0;
    std::from_chars(host_port.data() + colon + 1, host_port.data() + host_port.size(), port);
    base.resolve.push_back({host_port.substr(0, colon), port, endpoint.ip, endpoint.port});
  }
  // Without one in the settings, whatever base already names is kept.
  if (settings.extra_ca_file) base.extra_ca_file = settings.extra_ca_file;
  return base;
}

}  // namespace morva::http_settings
