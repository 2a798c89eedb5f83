#pragma once
// The store of downloaded web front ends: one folder "web-bundles" in the data directory with
// the unpacked versions, small pointer files naming which version plays which role, a count of
// unconfirmed boot windows and the outcome of the last update check ("state.json"). Nothing is
// kept in memory: every call reads the files afresh, every change replaces a file by rename.

#include <array>
#include <chrono>
#include <span>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "framework/app.h"
#include "task/async_mutex.h"
#include "framework/json.h"
#include "web_bundle/update_check.h"

namespace morva::web_bundle {

// Names the embedded front end's version inside the executable, for tools that inspect it.
extern const char BAKED_MARK[];
inline constexpr std::string_view kBakedVersion = "2026.12.11-8";

// Y.M.D-N: four fields of 1 to 6 ASCII digits. Ordered field by field.
using Version = std::array<std::uint32_t, 4>;
std::optional<Version> parse_version(std::string_view text);
// True when `a` is newer than `b`; a text that is no version is older than every version.
bool newer(std::string_view a, std::string_view b);

// Replaces `path` by way of "<path with extension tmp>": written, synced, renamed, and the
// folder synced. Files are made 0600.
Result<> write_atomic(const std::filesystem::path& path, std::string_view bytes);

struct State {
  std::optional<std::string> last_check;  // RFC 3339, UTC, "+00:00"
  std::optional<std::string> last_error;
  bool shell_update_needed = false;
  std::optional<std::string> failed_version;

  bool operator==(const State&) const = default;
  // Compact, keys in their fixed order.
  std::string to_json() const;
  // Lenient: anything malformed, a repeated key included, is the default state.
  static State from_json(std::string_view text);
};

struct Status {
  std::optional<std::string> installed;
  std::optional<std::string> pending;
  std::optional<std::string> last_check;
  std::optional<std::string> last_error;
  bool shell_update_needed = false;

  OrderedJson to_json() const;
};

// The update settings.
struct Config {
  std::string base;
  std::string channel;

  // `value` is the configuration's "webBundle" entry (or nothing); `builtin_base` the release's
  // update base. With `use_env`, a non-empty MORVA_UPDATE_BASE wins.
  static Config from_json_with(const OrderedJson* value, bool use_env, std::string_view builtin_base);
};

// Creates the folder and its missing parents, each private to the user.
void create_private_dirs(const std::filesystem::path& dir);

class Store {
 public:
  Store(std::filesystem::path root, std::string baked, std::uint64_t max_total, std::uint64_t max_file);
  // A moved store starts with a lock of its own; move it only before anyone uses it.
  Store(Store&& other) noexcept
      : root_(std::move(other.root_)), baked_(std::move(other.baked_)), max_total_(other.max_total_),
        max_file_(other.max_file_), unsaved_(std::move(other.unsaved_)) {}

  const std::filesystem::path& root() const { return root_; }
  const std::string& baked() const { return baked_; }
  std::uint64_t max_total() const { return max_total_; }
  std::uint64_t max_file() const { return max_file_; }

  std::optional<std::string> pointer(std::string_view name) const;
  Result<> set_pointer(std::string_view name, const std::optional<std::string>& version) const;
  std::optional<std::string> current() const;
  std::optional<std::filesystem::path> active_dir() const;
  std::optional<std::string> newest_known() const;
  std::uint32_t strikes() const;
  State state() const;
  Status status() const;

  // --- lifecycle: none of these reports an error
  std::optional<std::string> startup();
  std::optional<std::string> window_elapsed();
  std::optional<std::string> rollback(std::string_view reason);
  void gc();
  bool mark_booted();

  // --- updates
  // Stamps the outcome of one update check into "state.json"; never fails.
  void record_check(const CheckResult& result, std::chrono::system_clock::time_point now);
  // Unpacks a verified archive into a version folder and makes it the pending version.
  std::expected<void, UpdateError> stage(const Manifest& manifest, std::span<const std::uint8_t> zip);

  // --- serving
  struct Asset {
    std::string name;
    std::vector<std::uint8_t> bytes;
  };
  std::optional<Asset> read_asset(std::string_view path) const;

  // Marks a staging in progress for as long as it lives.
  class Staging {
   public:
    explicit Staging(const Store& store) : store_(store) {
      std::lock_guard lock(store_.changes_);
      ++store_.staging_;
    }
    ~Staging() {
      std::lock_guard lock(store_.changes_);
      --store_.staging_;
    }
    Staging(const Staging&) = delete;
    Staging& operator=(const Staging&) = delete;

   private:
    const Store& store_;
  };

 private:
  bool has_index(const std::string& version) const;
  void clear(std::string_view name) const;
  void gc_locked();
  std::optional<std::string> promote(const std::string& pending);
  std::optional<std::string> rollback_locked(std::string_view reason);
  bool named_by_pointer(const std::string& version) const;
  void remove_leftovers();
  // Removal failures are printed; what stays goes at a later clean-up.
  void remove_folder(const std::filesystem::path& path) const;
  // Writes "state.json"; when that fails the state is kept in memory instead.
  void save_state(const State& s);
  bool newer_than_baked(std::string_view version) const;

  std::filesystem::path root_;
  std::string baked_;
  std::uint64_t max_total_;
  std::uint64_t max_file_;
  // Held by every change that spans several store files, so two writers never share a
  // temporary file, a confirmed boot is never rolled back, and the clean-up never removes a
  // staging in progress.
  mutable std::mutex changes_;
  mutable int staging_ = 0;  // under changes_
  // The last state that could not be written to "state.json": newer than the file, so it is
  // what this process reads until a later write succeeds.
  mutable std::mutex unsaved_mutex_;
  std::optional<State> unsaved_;  // under unsaved_mutex_
};

inline constexpr std::uint64_t kMaxTotal = 629145600;  // 600 MiB unpacked per bundle
inline constexpr std::uint64_t kMaxFile = 104857600;   // 100 MiB per archive entry

// The shared state: the store, the update settings, and the lock that keeps update checks
// from overlapping.
struct WebBundle {
  WebBundle(Store s, Config c) : store(std::move(s)), config(std::move(c)) {}
  Store store;
  Config config;
  task::AsyncMutex lock;
};

// One complete update check under the lock: recorded, printed when it failed, announced to the
// page when it staged a front end.
boost::asio::awaitable<CheckResult> check_now(framework::App& app, WebBundle& bundle);

}  // namespace morva::web_bundle
