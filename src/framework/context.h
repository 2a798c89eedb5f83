#pragma once
// The start-up context: everything the framework needs before the first window opens.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "framework/access.h"
#include "framework/asset_provider.h"
#include "framework/app_config.h"

namespace morva::framework {

struct Icon {
  std::uint32_t width = 0, height = 0;
  std::span<const std::uint8_t> rgba;  // rows top to bottom, 4 bytes a pixel
};

struct StartupContext {
  AppConfig config;
  std::unique_ptr<AssetProvider> assets;
  Icon default_window_icon;
  std::vector<Icon> window_icons;  // every size, for desktops that show larger ones
  PackageInfo package_info;
  // Checks every page call; without one (tests only) every call reaches its handler.
  std::shared_ptr<const Authority> authority;
};

}  // namespace morva::framework
