#pragma once
// The configuration tree the framework starts from: the literal part in config/app.json, the
// deployment values from the release settings.

#include <string>
#include <vector>

#include "config/release_settings.h"
#include "framework/app_config.h"
#include "framework/context.h"
#include "base/error.h"

namespace morva::config_tree {

// The page's content-security policy: 13 directives joined by "; ", hosts from the settings.
std::string content_security_policy(const release_settings::ReleaseSettings& settings);

// The whole tree. Fails only when the compiled-in text is broken.
Result<framework::AppConfig> build(const release_settings::ReleaseSettings& settings);

// Name, parsed version, authors, description and package name of the start-up context.
Result<framework::PackageInfo> package_info(const framework::AppConfig& config);

// The application icon's 32 x 32 RGBA pixels, made at build time.
framework::Icon default_window_icon();
// The application icon's sizes for the window (16 to 128 pixels; 256 is in the icon theme
// only), made at build time.
std::vector<framework::Icon> window_icons();

}  // namespace morva::config_tree
