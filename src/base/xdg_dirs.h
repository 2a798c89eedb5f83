#pragma once
// The user's folders by the XDG rules, read from the environment at each call. A variable counts
// only when it holds an absolute path (an empty or relative one is ignored, as if unset); the
// fallbacks under the home folder need HOME set and not empty. Nothing when neither gives one.

#include <filesystem>
#include <optional>

namespace morva::xdg {

// $HOME.
std::optional<std::filesystem::path> home();
// $XDG_CONFIG_HOME, else $HOME/.config.
std::optional<std::filesystem::path> config_home();
// $XDG_STATE_HOME, else $HOME/.local/state.
std::optional<std::filesystem::path> state_home();
// $XDG_RUNTIME_DIR; there is no fallback, each caller picks its own.
std::optional<std::filesystem::path> runtime_dir();
// $XDG_DOWNLOAD_DIR, else the desktop's download folder (the last XDG_DOWNLOAD_DIR line of
// user-dirs.dirs in config_home(), "$HOME/..." or absolute, in double quotes with backslash
// escapes), else $HOME/Downloads.
std::optional<std::filesystem::path> download_dir();

}  // namespace morva::xdg
