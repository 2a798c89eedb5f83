#pragma once
// The release settings as HTTP client options: a test settings file's resolve list and extra
// CA reach every client the product builds, the same way the unit tests build theirs.

#include "config/release_settings.h"
#include "net/http_client.h"

namespace morva::http_settings {

// `base` with the settings' resolve list and extra CA file.
http_client::Options client_options(const release_settings::ReleaseSettings& settings,
                                    http_client::Options base = {});

}  // namespace morva::http_settings
