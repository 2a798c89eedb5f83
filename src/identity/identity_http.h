#pragma once
// The identity service's side of the product's web origins.

#include <string>

#include "config/release_settings.h"

namespace morva::identity_http {

// "https://" and the product's web domain: no port, no trailing slash.
std::string product_origin(const release_settings::ReleaseSettings& settings);
// The same on the second web domain, the work one.
std::string work_origin(const release_settings::ReleaseSettings& settings);

}  // namespace morva::identity_http
