/*
 * Checks how the home, config, state, runtime and download folders are worked out from environment
 * variables. A table sets HOME and the XDG variables for each case and then asks for the five
 * folders. The environment belongs to the whole process, so a guard object saves it first and
 * restores it when the test ends.
 */
#include "base/xdg_dirs.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <optional>
#include <string>

namespace morva::xdg {
namespace {

// A variable the test sets must be listed here, or its changed value would leak into later tests.
constexpr std::array<const char*, 5> kVars = {"HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR",
                                              "XDG_DOWNLOAD_DIR"};

// Puts the variables back as they were.
class SavedEnv {
 public:
  SavedEnv() {
    // The value is copied into a string at once, because a later setenv may invalidate the pointer
    // getenv gave.
    for (std::size_t i = 0; i < kVars.size(); ++i)
      if (const char* v = std::getenv(kVars[i])) saved_[i] = v;
  }
  ~SavedEnv() {
    // A variable that was unset at the start holds nullopt here and is removed again, not set to
    // "".
    for (std::size_t i = 0; i < kVars.size(); ++i) set(kVars[i], saved_[i]);
  }
  static void set(const char* name, const std::optional<std::string>& value) {
    value ? (void)::setenv(name, value->c_str(), 1) : (void)::unsetenv(name);
  }

 private:
  std::array<std::optional<std::string>, kVars.size()> saved_;
};

std::optional<std::string> text(const std::optional<std::filesystem::path>& p) {
  if (!p) return std::nullopt;
  return p->string();
}

TEST(XdgDirs, VariablesCountOnlyWhenAbsoluteElseTheHomeFolder) {
  using O = std::optional<std::string>;
  struct Case {
    const char* name;
    O home;
    O xdg;  // every XDG variable is this followed by its own folder name, or unset
    O config, state, runtime, download;
  };
  // Nothing here exists, so no user-dirs.dirs is found and the download folder falls back.
  const std::string h = "/nonexistent/morva-home", x = "/nonexistent/morva-xdg";
  const Case cases[] = {
      {"absolute", h, x, x + "/config", x + "/state", x + "/runtime", x + "/download"},
      {"absolute without a home", std::nullopt, x, x + "/config", x + "/state", x + "/runtime", x + "/download"},
      {"relative", h, "relative", h + "/.config", h + "/.local/state", std::nullopt, h + "/Downloads"},
      {"empty", h, "", h + "/.config", h + "/.local/state", std::nullopt, h + "/Downloads"},
      {"unset", h, std::nullopt, h + "/.config", h + "/.local/state", std::nullopt, h + "/Downloads"},
      {"empty home", "", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"no home", std::nullopt, "relative", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      // HOME is taken as it is.
      {"relative home", "home", std::nullopt, "home/.config", "home/.local/state", std::nullopt, "home/Downloads"},
  };
  // Must come before the first set, or the test's own values would be saved as the originals.
  SavedEnv saved;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SavedEnv::set("HOME", c.home);
    for (auto [var, folder] : {std::pair{"XDG_CONFIG_HOME", "/config"}, {"XDG_STATE_HOME", "/state"},
                               {"XDG_RUNTIME_DIR", "/runtime"}, {"XDG_DOWNLOAD_DIR", "/download"}})
      SavedEnv::set(var, c.xdg ? O(*c.xdg == "" ? "" : *c.xdg + folder) : std::nullopt);
    EXPECT_EQ(text(home()), c.home == "" ? std::nullopt : c.home);
    EXPECT_EQ(text(config_home()), c.config);
    EXPECT_EQ(text(state_home()), c.state);
    // The runtime folder has no fallback under home: without an absolute variable there is none.
    EXPECT_EQ(text(runtime_dir()), c.runtime);
    EXPECT_EQ(text(download_dir()), c.download);
  }
}

}  // namespace
}  // namespace morva::xdg
