/*
 * Resolves each folder by trying its sources in order and returning the first that gives a path.
 * For the download folder, a line scan of user-dirs.dirs sits between the environment variable and
 * the fixed name under home. Nothing here checks that a returned folder exists, or creates it.
 */
#include "base/xdg_dirs.h"

#include <cstdlib>
#include <string>
#include <string_view>

#include "base/fs.h"

namespace morva::xdg {

namespace {

using std::filesystem::path;

std::optional<path> absolute_var(const char* name) {
  const char* value = std::getenv(name);
  if (value && value[0] == '/') return path(value);
  return std::nullopt;
}

// `var` when it counts, else `under_home` in the home folder.
std::optional<path> dir_or_home(const char* var, const path& under_home) {
  if (auto dir = absolute_var(var)) return dir;
  if (auto h = home()) return *h / under_home;
  return std::nullopt;
}

// user-dirs.dirs lines look like XDG_DOWNLOAD_DIR="$HOME/Downloads" or ="/abs/path", with
// backslash escapes; the last such line counts.
std::optional<path> desktop_download_dir(const std::optional<path>& home) {
  auto config = config_home();
  if (!config) return std::nullopt;
  auto text = fs::read_file(*config / "user-dirs.dirs", 64 * 1024);
  if (!text) return std::nullopt;

  std::optional<path> found;
  std::string_view rest = *text;
  while (!rest.empty()) {
    auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // The rest moves on before the line is parsed, so each `continue` below goes to the next line
    // instead of looping on this one.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);

    auto skip_blanks = [&] {
      while (!line.empty() && (line[0] == ' ' || line[0] == '\t')) line.remove_prefix(1);
    };
    skip_blanks();
    if (!line.starts_with("XDG_DOWNLOAD_DIR")) continue;
    // 16 is the length of the name just matched. A longer name such as XDG_DOWNLOAD_DIRS passes
    // that match but fails the "=" test below.
    line.remove_prefix(16);
    skip_blanks();
    if (!line.starts_with('=')) continue;
    line.remove_prefix(1);
    skip_blanks();
    if (!line.starts_with('"')) continue;
    line.remove_prefix(1);

    std::string value;
    bool relative = false;
    // The name must end here, so "$HOMEX/a" is not taken for the home folder and the line is
    // skipped.
    if (line.starts_with("$HOME") && (line.size() == 5 || line[5] == '/' || line[5] == '"')) {
      if (!home) continue;
      relative = true;
      line.remove_prefix(5);
    } else if (!line.starts_with('/')) {
      continue;
    }
    // A backslash makes the next character literal, so an escaped quote does not end the value.
    // Without a closing quote the value runs to the end of the line.
    for (std::size_t i = 0; i < line.size() && line[i] != '"'; ++i) {
      if (line[i] == '\\' && i + 1 < line.size()) ++i;
      value += line[i];
    }
    // Joined as strings because the value starts with "/", and the path operator would then
    // discard the home part. "/home/u" and "/Music" give "/home/u/Music"; a bare "$HOME" gives the
    // home folder itself.
    found = relative ? path(home->string() + value) : path(value);
  }
  return found;
}

}  // namespace

std::optional<path> home() {
  const char* value = std::getenv("HOME");
  if (value && *value) return path(value);
  return std::nullopt;
}

std::optional<path> config_home() { return dir_or_home("XDG_CONFIG_HOME", ".config"); }

std::optional<path> state_home() { return dir_or_home("XDG_STATE_HOME", path(".local") / "state"); }

std::optional<path> runtime_dir() { return absolute_var("XDG_RUNTIME_DIR"); }

std::optional<path> download_dir() {
  if (auto dir = absolute_var("XDG_DOWNLOAD_DIR")) return dir;
  const auto h = home();
  if (auto desktop = desktop_download_dir(h)) return desktop;
  if (h) return *h / "Downloads";
  return std::nullopt;
}

}  // namespace morva::xdg
