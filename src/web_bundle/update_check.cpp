#include "web_bundle/update_check.h"

#include <charconv>

#include "base/json_read.h"
#include "base/rfc3339.h"
#include "web_bundle/store.h"

namespace morva::web_bundle {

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

bool is_hex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

}  // namespace

std::optional<std::array<std::uint64_t, 3>> parse_semver(std::string_view text) {
  text = text.substr(0, text.find_first_of("-+"));
  std::array<std::uint64_t, 3> out{};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto dot = text.find('.');
    const std::string_view part = text.substr(0, dot);
    if (part.empty()) return std::nullopt;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), out[i]);
    if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return out;
}

std::expected<url::Url, UpdateError> channel_url(const Config& config) {
  std::string_view base = config.base;
  while (base.ends_with('/')) base.remove_suffix(1);
  const std::string text = std::string(base) + "/" + config.channel + "/";
  auto parsed = url::parse(text);
  if (!parsed) return std::unexpected(UpdateError{UpdateError::Kind::Network, "invalid URL: " + text});
  return std::move(*parsed);
}

std::expected<Manifest, UpdateError> read_manifest(std::string_view bytes) {
  auto doc = json_read::parse(bytes, {.max_depth = 64, .refuse_duplicate_keys = true});
  if (!doc) return std::unexpected(bad_manifest(doc.error()));
  if (!doc->is_object()) return std::unexpected(bad_manifest("the manifest is not a JSON object"));
  Manifest m;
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
  if (!parse_version(m.version)) return std::unexpected(bad_manifest("version `" + m.version + "`"));
  if (!parse_semver(m.min_shell)) return std::unexpected(bad_manifest("min_shell `" + m.min_shell + "`"));
  if (!is_hex64(m.sha256)) return std::unexpected(bad_manifest("sha256"));
  if (!rfc3339::parse(m.expires)) return std::unexpected(bad_manifest("expires `" + m.expires + "`"));
  if (m.channel.empty() || m.platform.empty()) return std::unexpected(bad_manifest("channel/platform"));
  return m;
}

std::expected<void, UpdateError> check_manifest(const Manifest& m, const std::optional<std::string>& newest_known,
                                                const std::optional<std::string>& failed_version,
                                                const CheckContext& context) {
  using Kind = UpdateError::Kind;
  auto expires = rfc3339::parse(m.expires);
  if (!expires) return std::unexpected(bad_manifest("expires"));
  if (context.now >= *expires) return std::unexpected(UpdateError{Kind::Expired, m.expires});
  if (m.channel != context.channel)
    return std::unexpected(UpdateError{Kind::WrongTarget,
                                       "channel `" + m.channel + "`, this shell follows `" + context.channel + "`"});
  if (m.platform != "any" && m.platform != context.platform)
    return std::unexpected(
        UpdateError{Kind::WrongTarget, "platform `" + m.platform + "`, this is `" + context.platform + "`"});
  auto offered = parse_version(m.version);
  if (!offered) return std::unexpected(bad_manifest("version"));
  const auto shell = parse_semver(context.shell).value_or(std::array<std::uint64_t, 3>{});
  auto required = parse_semver(m.min_shell);
  if (!required) return std::unexpected(bad_manifest("min_shell"));
  if (shell < *required) return std::unexpected(UpdateError{Kind::ShellTooOld, m.min_shell, context.shell});
  if (failed_version && *failed_version == m.version) return std::unexpected(UpdateError{Kind::FailedBefore, m.version});
  const std::string known = newest_known.value_or("0000.00.00-0");
  if (auto k = parse_version(known); k && !(*offered > *k))
    return std::unexpected(UpdateError{Kind::NotNewer, m.version, known});
  return {};
}

void Store::record_check(const CheckResult& result, std::chrono::system_clock::time_point now) {
  std::lock_guard lock(changes_);
  State s = state();
  s.last_check = rfc3339::format_utc(now);
  if (result) {
    s.last_error.reset();
    s.shell_update_needed = false;
  } else {
    s.last_error = result.error().text();
    if (result.error().kind == UpdateError::Kind::ShellTooOld) s.shell_update_needed = true;
  }
  create_private_dirs(root_);
  (void)write_atomic(root_ / "state.json", s.to_json());
}

}  // namespace morva::web_bundle
