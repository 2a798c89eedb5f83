#pragma once
// The native-client updater: reads a release document from its endpoint, and when it offers a
// newer client, downloads the new executable, checks its minisign signature with the
// configured key, and puts it in place of the installed one. The running process keeps its
// file open and is untouched; the next start runs the new one.
//
// The release document (JSON):
//   {"version": "0.1.15",            (or "name")
//    "notes": "...", "pub_date": "...",                     (optional, not read)
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": "<Base64 of a .minisig>"}}}
// or "url" and "signature" at the top level. The platform key is "linux-" + the machine
// this build runs on ("linux-x86_64", "linux-aarch64"). "url" is the new executable itself.
//
// With "requireSignedVersion" the signature's trusted comment must hold the field
// "version:{version}" (fields are separated by blanks or tabs), so a signed older client
// cannot be offered under a newer version's name: `minisign -S -t "version:0.1.15" -m morva`.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "framework/runtime.h"
#include "net/http_client.h"

namespace morva::framework {

inline constexpr std::size_t kReleaseDocumentLimit = 65536;
inline constexpr std::size_t kExecutableLimit = 209715200;

// "linux-" + the machine this build runs on.
std::string updater_target();

// One update on offer, as the release document describes it.
struct Update {
  std::string version;
  std::string url;
  std::string signature;  // Base64 of a minisign signature file
};

// The version a release document announces ("version", else "name").
Result<std::string> read_release_version(std::string_view bytes);

// A release document, read for `target`: its version and this platform's download. The
// error names what is wrong with it.
Result<Update> read_release_document(std::string_view bytes, std::string_view target);

// Whether `signature_file` (text) signs `bytes` with `pubkey` (Base64 of a minisign public-key
// file), and, when asked, names `version` in its trusted comment.
Result<> verify_release(std::string_view bytes, std::string_view signature_file, std::string_view pubkey,
                        std::string_view version, bool require_signed_version);

class Updater {
 public:
  // The offered update when it is newer than the running version; nothing otherwise.
  boost::asio::awaitable<Result<std::optional<Update>>> check(Runtime& runtime) const;
  // Fetches, verifies and installs `update`; on success the next start runs it.
  boost::asio::awaitable<Result<>> download_and_install(Runtime& runtime, const Update& update) const;

  struct Settings {
    std::vector<std::string> endpoints;
    std::string pubkey;
    bool require_signed_version = false;
    std::string current_version;
    std::filesystem::path executable;
    http_client::Options http;
    std::size_t download_limit = kExecutableLimit;
    std::string target = updater_target();
  };
  explicit Updater(Settings settings) : s_(std::move(settings)) {}

 private:
  Settings s_;
};

class UpdaterBuilder {
 public:
  explicit UpdaterBuilder(Updater::Settings settings) : s_(std::move(settings)) {}
  UpdaterBuilder& endpoints(std::vector<std::string> urls) {
    s_.endpoints = std::move(urls);
    return *this;
  }
  // The product's network settings (tests' routes and CA).
  UpdaterBuilder& http(http_client::Options options) {
    s_.http = std::move(options);
    return *this;
  }
  // The file a new client replaces; the running executable unless set.
  UpdaterBuilder& executable(std::filesystem::path path) {
    s_.executable = std::move(path);
    return *this;
  }
  UpdaterBuilder& download_limit(std::size_t bytes) {
    s_.download_limit = bytes;
    return *this;
  }
  // Refuses an endpoint that is not https, before any request.
  Result<Updater> build();

 private:
  Updater::Settings s_;
};

// The plugin's state: its configuration ("pubkey", "requireSignedVersion"), the running
// version and executable.
struct UpdaterPlugin {
  std::string pubkey;
  bool require_signed_version = false;
  std::string current_version;
  std::filesystem::path executable;

  UpdaterBuilder builder() const;
};

}  // namespace morva::framework
