/*
 * Decides whether the front end offered on a channel should be installed, and stages it if so.
 * check_now builds the client and keys and calls check_and_stage, which fetches the signed
 * manifest, measures it against the store and this program, then downloads the archive and hands
 * it to the store. Failures travel as UpdateError values, with those of the download code
 * translated by update_error. The order matters: manifest fields are read only after the signature
 * verifies, and the large archive is fetched only once the manifest applies. The outcome is
 * recorded in the store before the page hears of it.
 */
#include "web_bundle/update_check.h"

#include "base/base64.h"
#include "base/json_read.h"
#include "base/log.h"
#include "base/rfc3339.h"
#include "base/semver.h"
#include "base/version.h"
#include "config/http_settings.h"
#include "config/release_settings.h"
#include "updates/signed_download.h"
#include "web_bundle/store.h"

namespace morva::web_bundle {

// NotNewer and ShellTooOld use both a and b; the other kinds use a alone or neither. The return
// after the switch covers a value outside the enum and keeps the switch free of a default.
std::string UpdateError::text() const {
  switch (kind) {
    case Kind::BadSignature: return "manifest signature does not verify";
    case Kind::BadManifest: return "bad manifest: " + a;
    case Kind::NotNewer: return "bundle " + a + " is not newer than " + b;
    case Kind::FailedBefore: return "bundle " + a + " failed to boot before";
    case Kind::ShellTooOld: return "shell update needed (bundle needs shell " + a + ", this is " + b + ")";
    case Kind::Expired: return "manifest expired at " + a;
    case Kind::WrongTarget: return "manifest is for another target: " + a;
    case Kind::HashMismatch: return "bundle zip does not match the signed sha256";
    case Kind::BadZip: return "bad bundle zip: " + a;
    case Kind::Network: return "network: " + a;
    case Kind::Io: return "io: " + a;
  }
  return a;
}

namespace {

UpdateError bad_manifest(std::string detail) { return {UpdateError::Kind::BadManifest, std::move(detail)}; }

// Both letter cases pass, so a digest accepted here may be upper case.
bool is_hex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

}  // namespace

std::optional<std::array<std::uint64_t, 3>> parse_semver(std::string_view text) {
  auto version = base::SemVer::parse_loose(text);
  if (!version) return std::nullopt;
  return std::array{version->major, version->minor, version->patch};
}

std::expected<url::Url, UpdateError> channel_url(const Config& config) {
  // The closing slash makes relative names resolve inside the channel: base "b//" with channel
  // "stable" gives "b/stable/", and "latest.json" then lands below "stable" instead of replacing
  // it.
  std::string_view base = config.base;
  while (base.ends_with('/')) base.remove_suffix(1);
  const std::string text = std::string(base) + "/" + config.channel + "/";
  auto parsed = url::parse(text);
  if (!parsed) return std::unexpected(UpdateError{UpdateError::Kind::Network, "invalid URL: " + text});
  return std::move(*parsed);
}

std::expected<Manifest, UpdateError> read_manifest(std::string_view bytes) {
  // Refusing repeated keys means a manifest cannot carry two values for one field and be read
  // differently by different parsers. The depth limit bounds nesting.
  auto doc = json_read::parse(bytes, {.max_depth = 64, .refuse_duplicate_keys = true});
  if (!doc) return std::unexpected(bad_manifest(doc.error().text));
  if (!doc->is_object()) return std::unexpected(bad_manifest("the manifest is not a JSON object"));
  Manifest m;
  // Fields are looked up in this order and the first missing or non-string one ends the read, so
  // the same bad manifest gives the same error text each time. Keys outside the list are ignored.
  for (auto [key, slot] : {std::pair{"version", &m.version}, std::pair{"web_commit", &m.web_commit},
                           std::pair{"min_shell", &m.min_shell}, std::pair{"sha256", &m.sha256},
                           std::pair{"url", &m.url}, std::pair{"created", &m.created},
                           std::pair{"channel", &m.channel}, std::pair{"platform", &m.platform},
                           std::pair{"expires", &m.expires}}) {
    auto it = doc->find(key);
    if (it == doc->end()) return std::unexpected(bad_manifest(std::string("missing field `") + key + "`"));
    if (!it->is_string()) return std::unexpected(bad_manifest(std::string("`") + key + "` must be a string"));
    *slot = it->get<std::string>();
  }
  // Form is checked here, while check_manifest judges whether the values suit this installation.
  // The url is left to check_and_stage, which resolves it against the channel.
  if (!parse_version(m.version)) return std::unexpected(bad_manifest("version `" + m.version + "`"));
  if (!parse_semver(m.min_shell)) return std::unexpected(bad_manifest("min_shell `" + m.min_shell + "`"));
  if (!is_hex64(m.sha256)) return std::unexpected(bad_manifest("sha256"));
  if (!rfc3339::parse(m.expires)) return std::unexpected(bad_manifest("expires `" + m.expires + "`"));
  if (m.channel.empty() || m.platform.empty()) return std::unexpected(bad_manifest("channel/platform"));
  return m;
}

// The first rule that fails decides the error, so order shows in the result: a manifest that is
// both expired and not newer reports Expired, and only NotNewer later counts as being up to date.
std::expected<void, UpdateError> check_manifest(const Manifest& m, const std::optional<std::string>& newest_known,
                                                const std::optional<std::string>& failed_version,
                                                const CheckContext& context) {
  using Kind = UpdateError::Kind;
  auto expires = rfc3339::parse(m.expires);
  if (!expires) return std::unexpected(bad_manifest("expires"));
  // The expiry moment itself already counts as expired.
  if (context.now >= *expires) return std::unexpected(UpdateError{Kind::Expired, m.expires});
  if (m.channel != context.channel)
    return std::unexpected(UpdateError{Kind::WrongTarget,
                                       "channel `" + m.channel + "`, this shell follows `" + context.channel + "`"});
  if (m.platform != "any" && m.platform != context.platform)
    return std::unexpected(
        UpdateError{Kind::WrongTarget, "platform `" + m.platform + "`, this is `" + context.platform + "`"});
  auto offered = parse_version(m.version);
  if (!offered) return std::unexpected(bad_manifest("version"));
  // A program version that does not parse counts as 0.0.0, so only a manifest with min_shell 0.0.0
  // passes. Arrays compare part by part as numbers: 1.9.0 is below 1.10.0, which comparing text
  // would get wrong.
  const auto shell = parse_semver(context.shell).value_or(std::array<std::uint64_t, 3>{});
  auto required = parse_semver(m.min_shell);
  if (!required) return std::unexpected(bad_manifest("min_shell"));
  if (shell < *required) return std::unexpected(UpdateError{Kind::ShellTooOld, m.min_shell, context.shell});
  // This compares the exact version text, and runs before the newer-than test so that a version
  // that failed to boot is reported as such and not as merely old.
  if (failed_version && *failed_version == m.version) return std::unexpected(UpdateError{Kind::FailedBefore, m.version});
  // With nothing known yet, this lowest version stands in. The comparison is strict, so offering
  // the known version again is NotNewer.
  const std::string known = newest_known.value_or("0000.00.00-0");
  if (auto k = parse_version(known); k && !(*offered > *k))
    return std::unexpected(UpdateError{Kind::NotNewer, m.version, known});
  return {};
}

void Store::record_check(const CheckResult& result, std::chrono::system_clock::time_point now) {
  // The lock spans reading, changing and saving the state, so another change made under it cannot
  // be lost in between.
  std::lock_guard lock(changes_);
  State s = state();
  s.last_check = rfc3339::format_utc(now);
  if (result) {
    s.last_error.reset();
    s.shell_update_needed = false;
  } else {
    s.last_error = result.error().text();
    // Only a successful check clears the flag. A later network error replaces last_error but
    // leaves an earlier finding that the shell is too old in place.
    if (result.error().kind == UpdateError::Kind::ShellTooOld) s.shell_update_needed = true;
  }
  save_state(s);
}

}  // namespace morva::web_bundle

// --- the check -------------------------------------------------------------------------------

namespace morva::web_bundle {

namespace {

UpdateError network(std::string detail) { return {UpdateError::Kind::Network, std::move(detail)}; }

// The caller picks the error kind, because the same failure means a network problem for the fixed
// file names but a bad manifest for the url the manifest supplies.
std::expected<std::string, UpdateError> resolve(const url::Url& base, std::string_view relative,
                                                UpdateError::Kind kind) {
  auto u = url::parse(relative, &base);
  if (!u) return std::unexpected(UpdateError{kind, "invalid URL: " + std::string(relative)});
  return u->href();
}

// The pipeline's failures in this check's words.
UpdateError update_error(const signed_download::Error& error) {
  using Kind = signed_download::Error::Kind;
  switch (error.kind) {
    case Kind::transport: return network(error.failure.text);
    case Kind::too_large: return network(error.url + ": larger than " + std::to_string(error.limit) + " bytes");
    case Kind::status: {
      std::string text = error.url + ": HTTP " + std::to_string(error.status);
      // The reason phrase is added only where one is known, so status 404 reads "HTTP 404 Not
      // Found" and an unknown code stays a bare number.
      if (auto reason = http_client::reason_phrase(error.status); !reason.empty()) text += " " + std::string(reason);
      return network(std::move(text));
    }
    // Having no usable key is reported the same way as a signature that does not match: in both
    // cases the manifest is not accepted.
    case Kind::no_key:
    case Kind::signature: return {UpdateError::Kind::BadSignature};
  }
  return {UpdateError::Kind::BadSignature};
}

}  // namespace

// The setting is the base64 form of a whole key file, giving a list of one. Text that does not
// decode gives an empty list.
std::vector<std::string> release_keys(std::string_view release_key_setting) {
  auto file = base64::decode(release_key_setting);
  if (!file) return {};
  return {std::string(file->begin(), file->end())};
}

std::expected<Manifest, UpdateError> verify_manifest(std::string_view bytes, std::string_view signature,
                                                     const std::vector<std::string>& keys) {
  // Size is tested first, so oversized input is neither verified nor parsed.
  if (bytes.size() > kManifestLimit) return std::unexpected(bad_manifest("too large"));
  if (auto verified = signed_download::verify(bytes, signature, keys); !verified)
    return std::unexpected(update_error(verified.error()));
  return read_manifest(bytes);
}

boost::asio::awaitable<std::expected<std::string, UpdateError>> fetch(task::Runtime& runtime,
                                                                      std::shared_ptr<const http_client::Client> client,
                                                                      std::string url, std::size_t limit) {
  signed_download::Fetch get{std::move(url), limit};
  auto body = co_await signed_download::fetch(runtime, std::move(client), std::move(get));
  if (!body) co_return std::unexpected(update_error(body.error()));
  co_return std::move(*body);
}

namespace {

// Steps up to a verified manifest.
boost::asio::awaitable<std::expected<Manifest, UpdateError>> signed_manifest(
    task::Runtime& runtime, std::shared_ptr<const http_client::Client> client, const url::Url& channel,
    const std::vector<std::string>& keys) {
  using Kind = UpdateError::Kind;
  MORVA_CO_TRY(auto manifest_url, resolve(channel, "latest.json", Kind::Network));
  MORVA_CO_TRY(auto signature_url, resolve(channel, "latest.json.minisig", Kind::Network));
  signed_download::Download download{.bytes = {manifest_url, kManifestLimit},
                                     .signature = signed_download::Fetch{signature_url, kSignatureLimit},
                                     .keys = keys};
  // The reader is passed into the pipeline along with the error translation, so both kinds of
  // failure come back as UpdateError.
  auto read = [](signed_download::Signed manifest) { return read_manifest(manifest.bytes); };
  co_return co_await signed_download::run(runtime, std::move(client), std::move(download), read, update_error);
}

}  // namespace

// g++ 12 pairs asio's frame allocator with the wrong delete in this frame and warns; the
// allocator and its delete are asio's own matching pair.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
boost::asio::awaitable<CheckResult> check_and_stage(task::Runtime& runtime,
                                                    std::shared_ptr<const http_client::Client> client, Store& store,
                                                    const Config& config, std::vector<std::string> keys,
                                                    std::string shell, std::string platform,
                                                    const task::Clock& clock) {
  using Kind = UpdateError::Kind;
  MORVA_CO_TRY(auto channel, channel_url(config));
  MORVA_CO_TRY(auto manifest, co_await signed_manifest(runtime, client, channel, keys));

  const CheckContext context{std::move(shell), config.channel, std::move(platform), clock.wall_now()};
  // The store is read on a blocking thread, keeping its work off the threads that run coroutines.
  // Both values come back as copies.
  auto read_store = [&store] { return std::pair{store.newest_known(), store.state().failed_version}; };
  const auto known = co_await runtime.spawn_blocking(std::move(read_store));
  if (auto applies = check_manifest(manifest, known.first, known.second, context); !applies) {
    // Having nothing newer is the normal outcome of a check, so it becomes a success here and
    // record_check clears the last error.
    if (applies.error().kind == Kind::NotNewer) co_return CheckOutcome{UpToDate{}};
    co_return std::unexpected(applies.error());
  }
  MORVA_CO_TRY(auto zip_url, resolve(channel, manifest.url, Kind::BadManifest));
  MORVA_CO_TRY(auto zip, co_await fetch(runtime, client, zip_url, kZipLimit));
  // The references to manifest and zip stay valid because this coroutine's frame holds both and
  // waits below until the blocking call returns. The span views the downloaded bytes without
  // copying them.
  auto unpack = [&] {
    return store.stage(manifest, std::span(reinterpret_cast<const std::uint8_t*>(zip.data()), zip.size()));
  };
  MORVA_CO_CHECK(co_await runtime.spawn_blocking(std::move(unpack)));
  co_return CheckOutcome{Staged{manifest.version}};
}
#pragma GCC diagnostic pop

// The guard lives until the coroutine ends, so the periodic check and one asked for by the page
// take turns, including recording and the event.
boost::asio::awaitable<CheckResult> check_now(framework::App& app, WebBundle& bundle) {
  auto guard = co_await bundle.lock.lock();
  http_client::Options options;
  options.total_timeout = std::chrono::seconds(120);
  std::vector<std::string> keys;
  // Without release settings the client keeps the options set above and the key list stays empty.
  if (auto settings = app.state<release_settings::ReleaseSettings>()) {
    options = http_settings::client_options(**settings, options);
    keys = release_keys((*settings)->release_key);
  }
  auto client = http_client::Client::make(options);
  if (!client) co_return std::unexpected(network(client.error().text));

  CheckResult result = co_await check_and_stage(app.runtime(), *client, bundle.store, bundle.config, std::move(keys),
                                                std::string(base::kProgramVersion), std::string(kPlatform), app.clock());
  // The time is taken after the check, so last_check tells when it finished, not when it began.
  const auto now = app.clock().wall_now();
  co_await app.runtime().spawn_blocking([&] { bundle.store.record_check(result, now); });
  if (!result) {
    base::diag("[web-bundle]", "check failed: " + result.error().text());
  } else if (const auto* staged = std::get_if<Staged>(&*result)) {
    OrderedJson payload = OrderedJson::object();
    payload["version"] = staged->version;
    app.emit("web-bundle-ready", payload);
  }
  co_return result;
}

}  // namespace morva::web_bundle
