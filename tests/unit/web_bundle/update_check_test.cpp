/*
 * Covers an update check from the channel address through the manifest to the recorded result,
 * comparing exact error texts because they carry the values a failed rule worked on. Text is first
 * parsed and validated by read_manifest, then check_manifest weighs the result against the newest
 * known version, the version that failed to boot, and the running shell. The manifest tests share
 * one valid JSON text and change single fields of it, so a refusal points to one rule. The last
 * test writes real files in a temporary folder and follows the stored state over three outcomes in
 * a row.
 */
#include "web_bundle/update_check.h"

#include <gtest/gtest.h>

#include "base/rfc3339.h"
#include "web_bundle/store.h"

namespace morva::web_bundle {
namespace {

using Kind = UpdateError::Kind;

TEST(UpdateError, DisplayTexts) {
  struct Case {
    UpdateError error;
    const char* text;
  };
  // The order of the detail strings matters: NotNewer takes the offered version and then the one
  // it is compared with, ShellTooOld the required shell and then the running one.
  for (const auto& [error, text] : std::initializer_list<Case>{
           {{Kind::BadSignature}, "manifest signature does not verify"},
           {{Kind::BadManifest, "sha256"}, "bad manifest: sha256"},
           {{Kind::NotNewer, "1.1.1-1", "1.1.1-2"}, "bundle 1.1.1-1 is not newer than 1.1.1-2"},
           {{Kind::FailedBefore, "1.1.1-1"}, "bundle 1.1.1-1 failed to boot before"},
           {{Kind::ShellTooOld, "0.1.15", "0.1.14"}, "shell update needed (bundle needs shell 0.1.15, this is 0.1.14)"},
           {{Kind::Expired, "2026-01-01T00:00:00Z"}, "manifest expired at 2026-01-01T00:00:00Z"},
           {{Kind::WrongTarget, "x"}, "manifest is for another target: x"},
           {{Kind::HashMismatch}, "bundle zip does not match the signed sha256"},
           {{Kind::BadZip, "too many entries"}, "bad bundle zip: too many entries"},
           {{Kind::Network, "down"}, "network: down"},
           {{Kind::Io, "Invalid checksum"}, "io: Invalid checksum"},
       }) {
    EXPECT_EQ(error.text(), text);
  }
}

// Missing parts count as zero and a suffix after - or + is dropped, so 0.1.14-beta.2 equals
// 0.1.14.
TEST(Semver, ThreeNumbersAtMost) {
  using T = std::array<std::uint64_t, 3>;
  EXPECT_EQ(parse_semver("1"), (T{1, 0, 0}));
  EXPECT_EQ(parse_semver("0.1.14-beta.2"), (T{0, 1, 14}));
  EXPECT_EQ(parse_semver("0.1.14+build.7"), (T{0, 1, 14}));
  // Text after the third number is ignored, even if it is no number, while a bad or empty part
  // before that refuses the whole version.
  EXPECT_EQ(parse_semver("1.2.3.x"), (T{1, 2, 3}));
  // The largest 64-bit value still parses; one more, in the list below, must be refused and not
  // wrap to 0.
  EXPECT_EQ(parse_semver("18446744073709551615.0"), (T{18446744073709551615ull, 0, 0}));
  for (const char* bad : {"", "1..2", "18446744073709551616", "+1", "a", "1.b", "1.2.", " 1"})
    EXPECT_EQ(parse_semver(bad), std::nullopt) << bad;
}

TEST(ChannelUrl, TrailingSlashesAndEmptyParts) {
  // Any run of slashes is reduced to one, and the result ends in a slash, so a relative name such
  // as bundle.zip resolves inside the channel folder instead of replacing it.
  EXPECT_EQ(channel_url({"https://drov.example/updates///", "stable"})->href(), "https://drov.example/updates/stable/");
  EXPECT_EQ(channel_url({"https://drov.example/updates", "stable"})->href(), "https://drov.example/updates/stable/");
  // An empty channel is no error here; it leaves an empty path segment.
  EXPECT_EQ(channel_url({"https://drov.example/updates", ""})->href(), "https://drov.example/updates//");
  auto none = channel_url({"", "stable"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, Kind::Network);
}

// Valid although the hash mixes upper and lower case, created is no date and extra is an unknown
// key. The expiry has an offset: it equals 2029-12-31T23:00:00Z.
const char* kManifest = R"({"version":"2027.1.2-3","web_commit":"abc","min_shell":"0.1.0",)"
                        R"("sha256":"ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef0123456789",)"
                        R"("url":"bundle.zip","created":"now","channel":"stable","platform":"any",)"
                        R"("expires":"2030-01-01T00:00:00+01:00","extra":1})";

TEST(Manifest, ReadsAndValidatesInOrder) {
  auto m = read_manifest(kManifest);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->version, "2027.1.2-3");
  EXPECT_EQ(m->url, "bundle.zip");

  auto with = [](std::string key, std::string value) {
    auto j = nlohmann::json::parse(kManifest);
    j[key] = value;
    return j.dump();
  };
  struct Case {
    std::string text;
    const char* error;
  };
  // Bundle versions follow a stricter form than shell versions: 1.2.3 is refused here, though
  // parse_semver accepts it.
  for (const auto& [text, error] : std::vector<Case>{
           {with("version", "1.2.3"), "bad manifest: version `1.2.3`"},
           {with("min_shell", "x"), "bad manifest: min_shell `x`"},
           {with("sha256", "abc"), "bad manifest: sha256"},
           {with("expires", "tomorrow"), "bad manifest: expires `tomorrow`"},
           {with("channel", ""), "bad manifest: channel/platform"},
           {with("platform", ""), "bad manifest: channel/platform"},
       }) {
    auto bad = read_manifest(text);
    ASSERT_FALSE(bad) << text;
    EXPECT_EQ(bad.error().text(), error);
  }
  // Version is checked before min_shell.
  auto j = nlohmann::json::parse(kManifest);
  j["version"] = "x";
  j["min_shell"] = "y";
  EXPECT_EQ(read_manifest(j.dump()).error().text(), "bad manifest: version `x`");

  // Malformed input has to come back as an error value, including 100000 nested brackets, which
  // could exhaust the stack of a recursive parser.
  for (std::string text : {std::string(R"({"version":"2027.1.2-3","version":"2027.1.2-4"})"), std::string("[]"),
                           std::string(kManifest) + " x", std::string("{"), std::string(100000, '[')}) {
    auto bad = read_manifest(text);
    ASSERT_FALSE(bad) << text.substr(0, 40);
    EXPECT_EQ(bad.error().kind, Kind::BadManifest);
  }
  auto missing = nlohmann::json::parse(kManifest);
  // The content of created is free, but the key must be present.
  missing.erase("created");
  EXPECT_EQ(read_manifest(missing.dump()).error().kind, Kind::BadManifest);
  missing = nlohmann::json::parse(kManifest);
  missing["url"] = 3;
  EXPECT_EQ(read_manifest(missing.dump()).error().kind, Kind::BadManifest);
}

TEST(Manifest, AppliesOnlyWhenEveryRuleHolds) {
  const Manifest base = *read_manifest(kManifest);
  const auto expires = *rfc3339::parse(base.expires);
  // One second before expiry is the last whole second that applies; at the expiry instant itself
  // the manifest is refused.
  const CheckContext ctx{"0.1.14", "stable", "linux", expires - std::chrono::seconds(1)};
  auto check = [&](Manifest m, std::optional<std::string> newest = "2027.1.2-2",
                   std::optional<std::string> failed = std::nullopt, CheckContext c = {}) {
    // A default argument cannot use the local ctx, so an empty shell version stands for it.
    if (c.shell.empty()) c = ctx;
    auto r = check_manifest(m, newest, failed, c);
    return r ? std::string("applies") : r.error().text();
  };
  auto m = base;
  EXPECT_EQ(check(m), "applies");
  // With no newest version known, there is nothing the bundle must exceed.
  EXPECT_EQ(check(m, std::nullopt), "applies");
  auto at_expiry = ctx;
  at_expiry.now = expires;
  EXPECT_EQ(check(m, "2027.1.2-2", std::nullopt, at_expiry), "manifest expired at 2030-01-01T00:00:00+01:00");

  m.channel = "beta";
  EXPECT_EQ(check(m), "manifest is for another target: channel `beta`, this shell follows `stable`");
  m = base;
  // Platform names compare by exact case, so Linux does not match linux; the base manifest passes
  // through its value any.
  for (const char* platform : {"macos", "Linux", "windows"}) {
    m.platform = platform;
    EXPECT_EQ(check(m), "manifest is for another target: platform `" + std::string(platform) + "`, this is `linux`");
  }
  m.platform = "linux";
  EXPECT_EQ(check(m), "applies");

  m = base;
  m.min_shell = "0.1.15";
  EXPECT_EQ(check(m), "shell update needed (bundle needs shell 0.1.15, this is 0.1.14)");
  // 0.1 reads as 0.1.0, and the rc suffix is dropped, leaving 0.1.14, which equals the running
  // shell and is enough.
  for (const char* fine : {"0.1", "0.1.14-rc.1", "0.1.14"}) {
    m.min_shell = fine;
    EXPECT_EQ(check(m), "applies") << fine;
  }

  m = base;
  EXPECT_EQ(check(m, "2027.1.2-3"), "bundle 2027.1.2-3 is not newer than 2027.1.2-3");
  // The third number outranks the one after the dash: 2-3 is older than 3-1.
  EXPECT_EQ(check(m, "2027.1.3-1"), "bundle 2027.1.2-3 is not newer than 2027.1.3-1");
  // Both rules fail here, and the earlier boot failure is the one reported.
  EXPECT_EQ(check(m, "2027.1.3-1", "2027.1.2-3"), "bundle 2027.1.2-3 failed to boot before");
}

TEST(RecordCheck, SuccessClearsErrorsAndShellFlagButKeepsTheFailedVersion) {
  // The process id keeps parallel runs apart, and the removal clears what an aborted run with the
  // same id left.
  const auto root = std::filesystem::temp_directory_path() / ("morva-record-" + std::to_string(::getpid()));
  std::filesystem::remove_all(root);
  Store store(root, "2026.12.11-8", kMaxTotal, kMaxFile);
  const auto now = std::chrono::sys_days(std::chrono::year(2026) / 1 / 31) + std::chrono::milliseconds(1500);
  // The comma operator creates the folder before the write. The store already exists by then, so
  // the failed version seen below shows that it picks up the file after construction.
  ASSERT_TRUE(write_atomic((std::filesystem::create_directories(root), root / "state.json"),
                           State{std::nullopt, "old", false, "2027.1.1-1"}.to_json()));

  store.record_check(std::unexpected(UpdateError{Kind::ShellTooOld, "0.2.0", "0.1.14"}), now);
  EXPECT_EQ(store.state(), (State{"2026-01-31T00:00:01.500+00:00",
                                  "shell update needed (bundle needs shell 0.2.0, this is 0.1.14)", true, "2027.1.1-1"}));
  // A network error replaces the error text but says nothing about the shell, so the flag stays
  // set until a check succeeds.
  store.record_check(std::unexpected(UpdateError{Kind::Network, "x: HTTP 404 Not Found"}), now);
  EXPECT_EQ(store.state().shell_update_needed, true) << "kept across a later network error";
  EXPECT_EQ(store.state().last_error, "network: x: HTTP 404 Not Found");
  store.record_check(CheckOutcome{UpToDate{}}, now);
  // Success resets the error and the flag, yet the failed version must survive, or the bundle that
  // did not boot could be offered again.
  EXPECT_EQ(store.state(), (State{"2026-01-31T00:00:01.500+00:00", std::nullopt, false, "2027.1.1-1"}));
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace morva::web_bundle
