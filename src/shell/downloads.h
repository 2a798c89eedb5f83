#pragma once
// Downloads and saved files: where a download lands, saving the page's bytes through the save
// panel, showing a saved file in its folder, and the mark that says a file came from outside.

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/percent.h"
#include "base/poison.h"
#include "task/runtime.h"

#include "framework/app.h"

namespace morva::downloads {

// Percent escapes decoded, the result read as UTF-8 with invalid sequences replaced.
inline std::string percent_decode(std::string_view text) { return percent::decode(text); }

// The paths of everything saved or downloaded in this process, compared component by component
// and never resolved on disk. Nothing removes a path.
struct SavedFiles {
  poison::Mutex<std::set<std::filesystem::path>> paths;

  void remember(const std::filesystem::path& path);
  // A poisoned set counts as not holding the path.
  bool contains(const std::filesystem::path& path);
};

// Repeated separators, "." components and a trailing separator do not make a path different;
// ".." does, since the system resolves it after links.
std::filesystem::path comparable(const std::filesystem::path& path);

inline constexpr std::size_t kMaxNameChars = 180;
inline constexpr std::size_t kMaxNameBytes = 200;
inline constexpr const char* kFallbackName = "file";
inline constexpr int kMaxNumberedName = 999;
inline constexpr const char* kFileNameHeader = "x-morva-file-name";
inline constexpr const char* kDownloadEvent = "morva://download";
inline constexpr std::string_view kSavePanelTitle = "Save File";
// Linux file systems take only namespaced attribute names; "user." is the one a user may set.
inline constexpr const char* kQuarantineAttribute = "user.com.apple.quarantine";

// A safe file name made from any text: never empty, no "/" or "\", no characters the other
// desktops refuse, no leading dots, no device names.
std::string sanitize_file_name(std::string_view name);

// $XDG_DOWNLOAD_DIR, else the desktop's download directory (user-dirs.dirs), else
// $HOME/Downloads; nothing without a home.
std::optional<std::filesystem::path> download_dir(framework::App& app);
// The same, made (with its parents) when it is not there yet.
std::optional<std::filesystem::path> made_download_dir(framework::App& app);

// The first of `safe_name`, "stem (1).ext" to "stem (999).ext" in `dir` that is not taken (a
// dangling link counts as taken), else "stem (<uuid>).ext" unchecked.
std::filesystem::path free_destination(const std::filesystem::path& dir, std::string_view safe_name);

// "0081;<seconds since the epoch in hex>;Drov;"
std::string quarantine_value(std::chrono::system_clock::time_point now);
// Marks `path` as downloaded; a failure is only written to standard error.
void mark_downloaded(const std::filesystem::path& path, std::chrono::system_clock::time_point now);

// The main window's download hook: chooses where a download goes, and reports its end.
bool on_download(framework::App& app, framework::DownloadEvent& event);

// "save_file": the request's bytes written where the user chooses; the path, or nothing when
// the panel was cancelled.
boost::asio::awaitable<Result<std::optional<std::string>>> save_file(
    framework::App& app, framework::InvokeRequest call);
// The save panel with `name` suggested in the downloads folder (made when missing), modal for
// the window labelled `window` when given; nothing when cancelled.
boost::asio::awaitable<Result<std::optional<std::filesystem::path>>> save_with_dialog(
    framework::App& app, std::string name, std::optional<std::string> window = std::nullopt);

// Shows a file of this process's saving in the file manager.
Result<> reveal_file(framework::App& app, const std::filesystem::path& path);

// The commands.
boost::asio::awaitable<void> save_file_command(framework::App& app, framework::InvokeRequest call,
                                               framework::Responder responder);
void reveal_file_command(framework::App& app, const framework::InvokeRequest& call,
                         const framework::Responder& responder);

}  // namespace morva::downloads
