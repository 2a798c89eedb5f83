#pragma once
// Access control of page calls: the permission manifests (what a capability may grant) and the
// resolved per-window table that decides every call. Both are static data made at build time;
// the table compiles its window patterns once at start-up.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/glob.h"
#include "base/error.h"

namespace morva::framework {

struct PermissionDef {
  std::string_view identifier;
  std::span<const std::string_view> commands_allowed;
  std::span<const std::string_view> commands_denied;
  std::string_view scope_allowed_json;  // JSON list of scope values; empty when none
};

struct PermissionSetDef {
  std::string_view identifier;
  std::string_view description;
  std::span<const std::string_view> members;
};

struct PermissionManifest {
  std::string_view name;
  std::optional<PermissionSetDef> default_set;
  std::span<const PermissionDef> permissions;  // ordered by identifier bytes
};

// Ordered by manifest name bytes.
using ManifestTable = std::span<const PermissionManifest>;

// One grant of one command key, as stored: the windows and web views it is for, and whether it
// is for the application's own pages or for remote pages whose origin matches `remote_origin`.
struct GrantDef {
  std::string_view key;
  std::span<const std::string_view> windows;
  std::span<const std::string_view> webviews = {};
  bool local = true;
  std::string_view remote_origin = {};
};

// The one origin whose pages are the application's own.
inline constexpr std::string_view kAppOrigin = "app://localhost";

class AccessTable {
 public:
  // Compiles the patterns; `allowed` and `denied` in any order, grants of one key in grant order.
  static Result<AccessTable> build(std::span<const GrantDef> allowed, std::span<const GrantDef> denied,
                                   bool own_manifest);

  // Whether a page at `origin` in the window `window` (web view `webview`) may call `key`.
  // Looks up and matches without allocating. An empty window, web view or origin may call nothing.
  bool allows(std::string_view key, std::string_view window, std::string_view webview,
              std::string_view origin) const;

  std::size_t key_count() const { return allowed_.size(); }
  std::size_t entry_count() const;
  // The keys a window label may call from a local page, in key order (for diagnostics and tests).
  std::vector<std::string_view> keys_for(std::string_view window) const;

 private:
  struct Entry {
    bool local = true;
    std::optional<glob::Pattern> remote_origin;
    std::vector<const glob::Pattern*> windows, webviews;
  };
  struct Key {
    std::string key;
    std::vector<Entry> entries;
  };
  static const Key* find(const std::vector<Key>& keys, std::string_view key);
  static bool entry_matches(const Entry& e, std::string_view window, std::string_view webview, bool local,
                            std::string_view origin);
  static Result<std::vector<Key>> compile(std::span<const GrantDef> grants,
                                          std::vector<std::unique_ptr<glob::Pattern>>& patterns);

  std::vector<std::unique_ptr<glob::Pattern>> patterns_;  // each distinct pattern compiled once
  std::vector<Key> allowed_, denied_;
  bool own_manifest_ = true;
};

// The runtime authority: what the bridge checks every call against.
struct Authority {
  ManifestTable manifests;
  AccessTable access;
};

}  // namespace morva::framework
