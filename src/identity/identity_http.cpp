#include "identity/identity_http.h"

namespace morva::identity_http {

std::string product_origin(const release_settings::ReleaseSettings& settings) {
  return "https://" + settings.web_domain;
}

std::string work_origin(const release_settings::ReleaseSettings& settings) {
  return "https://" + settings.work_web_domain;
}

}  // namespace morva::identity_http
