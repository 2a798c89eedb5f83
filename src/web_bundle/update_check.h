#pragma once
// Whether a newer front end is on offer: the signed channel manifest, its checks against this
// installation, and the outcome recorded in the store.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "task/clock.h"
#include "task/runtime.h"
#include "net/http_client.h"
#include "net/url.h"

namespace morva::web_bundle {

class Store;
struct Config;

// The error of checks and of staging; `text()` is what is recorded and printed.
struct UpdateError {
  enum class Kind {
    BadSignature, BadManifest, NotNewer, FailedBefore, ShellTooOld, Expired, WrongTarget,
    HashMismatch, BadZip, Network, Io,
  };
  Kind kind;
  std::string a;  // the detail, or the first value of the text
  std::string b;  // the second value, where the text has two

  std::string text() const;
  bool operator==(const UpdateError&) const = default;
};

struct Manifest {
  std::string version, web_commit, min_shell, sha256, url, created, channel, platform, expires;
};

// What a manifest is measured against.
struct CheckContext {
  std::string shell;     // this client's version
  std::string channel;   // the configured channel
  std::string platform;  // this client's target
  std::chrono::system_clock::time_point now;
};

struct UpToDate {
  bool operator==(const UpToDate&) const = default;
};
struct Staged {
  std::string version;
  bool operator==(const Staged&) const = default;
};
using CheckOutcome = std::variant<UpToDate, Staged>;
using CheckResult = std::expected<CheckOutcome, UpdateError>;

// This client's target: a manifest for "any" or for this platform applies.
inline constexpr std::string_view kPlatform = "linux";
inline constexpr std::size_t kManifestLimit = 65536;
inline constexpr std::size_t kSignatureLimit = 4096;
inline constexpr std::size_t kZipLimit = 209715200;

// MAJOR[.MINOR[.PATCH]], anything after "-" or "+" ignored; absent parts are 0.
std::optional<std::array<std::uint64_t, 3>> parse_semver(std::string_view text);

// "{base without trailing slashes}/{channel}/".
std::expected<url::Url, UpdateError> channel_url(const Config& config);

// The manifest's JSON: one object, its nine keys strings, a repeated key refused, validated in
// a fixed order.
std::expected<Manifest, UpdateError> read_manifest(std::string_view bytes);

// The trusted release keys, as minisign key texts: the release setting's key file.
std::vector<std::string> release_keys(std::string_view release_key_setting);

// The manifest's bytes checked against the detached signature with each key in turn, then read.
std::expected<Manifest, UpdateError> verify_manifest(std::string_view bytes, std::string_view signature,
                                                     const std::vector<std::string>& keys);

// GET `url`; the body may be at most `limit` bytes, counted as it arrives.
boost::asio::awaitable<std::expected<std::string, UpdateError>> fetch(task::Runtime& runtime,
                                                                      std::shared_ptr<const http_client::Client> client,
                                                                      std::string url, std::size_t limit);

// One check: manifest, signature, rules, archive, staging.
boost::asio::awaitable<CheckResult> check_and_stage(task::Runtime& runtime,
                                                    std::shared_ptr<const http_client::Client> client, Store& store,
                                                    const Config& config, std::vector<std::string> keys,
                                                    std::string shell, std::string platform,
                                                    const task::Clock& clock);

// Whether the manifest applies here.
std::expected<void, UpdateError> check_manifest(const Manifest& manifest, const std::optional<std::string>& newest_known,
                                                const std::optional<std::string>& failed_version,
                                                const CheckContext& context);

}  // namespace morva::web_bundle
