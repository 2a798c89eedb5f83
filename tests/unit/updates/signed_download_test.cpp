/*
 * Checks a download that is handed over only once its bytes have been matched to a minisign
 * signature, using real keys, real signatures and a local HTTPS peer. The suite set-up makes the
 * keys, signs one body under each and gives the results to the peer as routes, which the tests
 * share read-only. Each test describes a download, runs it to its end on a runtime of its own and
 * looks at the bytes or at the error's fields. The last test goes one level up, to the variant
 * that also runs a caller's check.
 */
#include "updates/signed_download.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/base64.h"
#include "support/peer_server.h"

namespace morva::signed_download {
namespace {

namespace fs = std::filesystem;
using Kind = Error::Kind;

// 29 bytes long, so a limit of 29 admits it and 28 refuses it.
const std::string kBody = "the new client, byte for byte";

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A server with a signed file, made with the minisign program under two keys, and a runtime.
class SignedDownload : public ::testing::Test {
 protected:
  // The order matters: the body must be on disk before it is signed, and the signatures before
  // they are read into routes.
  static void SetUpTestSuite() {
    dir_ = new fs::path(fs::temp_directory_path() / ("morva-signed-download-" + std::to_string(getpid())));
    fs::create_directories(*dir_);
    const std::string d = dir_->string();
    // The temporary stream closes at the end of this statement, so minisign reads a fully written
    // file.
    std::ofstream(*dir_ / "body", std::ios::binary) << kBody;
    // -W makes keys without a password, as a prompt would stall the run. A failing command leaves
    // the set-up at once, with peer_ still null.
    for (std::string k : {"a", "b"})
      ASSERT_EQ(std::system(("minisign -G -W -f -p " + d + "/" + k + ".pub -s " + d + "/" + k + ".key >/dev/null").c_str()), 0);
    // The text after -t is the trusted comment, which the signature covers; the tests expect it
    // back unchanged.
    for (std::string k : {"a", "b"})
      ASSERT_EQ(std::system(("minisign -S -s " + d + "/" + k + ".key -m " + d + "/body -x " + d + "/" + k +
                             ".sig -t 'version:0.1.15' >/dev/null").c_str()), 0);
    peer_ = new test::PeerServer(*dir_ / "tls");
    peer_->route("/body", 200, nlohmann::json::array(), kBody);
    peer_->route("/created", 201, nlohmann::json::array(), kBody);
    // Far longer than any limit used with it, so a test can tell whether the status or the size is
    // reported.
    peer_->route("/missing", 404, nlohmann::json::array(), std::string(100000, 'x'));
    peer_->route("/body.minisig", 200, nlohmann::json::array(), read(*dir_ / "a.sig"));
    peer_->route("/other.minisig", 200, nlohmann::json::array(), read(*dir_ / "b.sig"));
    // Sent as base64 because a lone 0xe9 byte is not valid UTF-8 and could not stand in a JSON
    // string.
    peer_->command({{"op", "route"}, {"path", "/latin1.minisig"}, {"status", 200},
                    {"body_b64", base64::encode(read(*dir_ / "a.sig") + "\xe9")}});
  }
  // The peer goes first, since its TLS directory lies inside the one removed next.
  static void TearDownTestSuite() {
    delete peer_;
    fs::remove_all(*dir_);
    delete dir_;
  }

  static std::string key(const std::string& name) { return read(*dir_ / (name + ".pub")); }
  static std::string signature(const std::string& name) { return read(*dir_ / (name + ".sig")); }
  static std::string url(const std::string& path) { return "https://drov.example" + path; }

  // Both names resolve to loopback, so URLs keep a host name while nothing leaves the machine. The
  // extra CA file lets the peer's certificate pass verification.
  std::shared_ptr<const http_client::Client> client() {
    http_client::Options options;
    options.resolve.push_back({"drov.example", 443, "127.0.0.1", static_cast<std::uint16_t>(peer_->https_port)});
    options.resolve.push_back({"closed.example", 443, "127.0.0.1", test::closed_port()});
    options.extra_ca_file = peer_->ca_file;
    return http_client::Client::make(options).value();
  }

  // Blocks the test's thread until the download has succeeded or failed.
  std::expected<Signed, Error> download(Download d) {
    auto out = runtime_.block_on(fetch_verified(runtime_, client(), std::move(d)));
    return out;
  }

  void TearDown() override { runtime_.shutdown(); }

  // Static, because googletest builds a new fixture object for each test: these outlive the tests,
  // while runtime_ is fresh every time.
  static fs::path* dir_;
  static test::PeerServer* peer_;
  task::Runtime runtime_{1, 1};
};

fs::path* SignedDownload::dir_ = nullptr;
test::PeerServer* SignedDownload::peer_ = nullptr;

TEST_F(SignedDownload, HandsOverOnlyBytesThatArrivedWholeAndVerified) {
  const std::size_t size = kBody.size();
  // Must differ from the key names "a" and "b", which share the field it is compared with.
  const std::string detached = "detached";  // stands for the fetched /body.minisig
  struct Case {
    const char* name;
    Fetch bytes;
    std::string signature;  // a key's name, or `detached` with `signature_url`
    std::string signature_url;
    std::vector<std::string> keys;
    std::optional<Kind> error;
  };
  // In `both`, an unusable entry and a key that does not match come before the right one, which
  // has whitespace around it; none of this may stop the match.
  const std::vector<std::string> a{key("a")}, both{"not a key", key("b"), "  " + key("a") + "\n"};
  // Where two things are wrong at once, the row fixes which is reported: /missing sends 100000
  // bytes against a limit of 10, yet the error is the status, not the size.
  const Case cases[] = {
      {"given signature", {url("/body"), size}, "a", "", a, std::nullopt},
      {"detached signature", {url("/body"), size}, detached, "/body.minisig", a, std::nullopt},
      {"any key of several", {url("/body"), size}, "a", "", both, std::nullopt},
      {"201 is an answer", {url("/created"), size}, "a", "", a, std::nullopt},
      {"201 is not 200", {url("/created"), size, Accept::ok}, "a", "", a, Kind::status},
      {"error page beyond the limit", {url("/missing"), 10}, "a", "", a, Kind::status},
      {"one byte over the limit", {url("/body"), size - 1}, "a", "", a, Kind::too_large},
      {"no answer", {"https://closed.example/body", size}, "a", "", a, Kind::transport},
      {"another key's signature", {url("/body"), size}, "b", "", a, Kind::signature},
      {"another key's detached signature", {url("/body"), size}, detached, "/other.minisig", a, Kind::signature},
      {"detached signature not UTF-8", {url("/body"), size}, detached, "/latin1.minisig", a, Kind::signature},
      {"detached signature missing", {url("/body"), size}, detached, "/missing", a, Kind::status},
      {"no usable key", {url("/body"), size}, "a", "", {"not a key"}, Kind::no_key},
      {"not a signature", {url("/body"), size}, "", "", a, Kind::signature},
  };
  // A failed ASSERT ends the whole table, so later rows do not run; the trace names the row.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Download d{.bytes = c.bytes, .signature = std::string(), .keys = c.keys};
    if (c.signature == detached)
      d.signature = Fetch{url(c.signature_url), 4096};
    else if (!c.signature.empty())
      d.signature = signature(c.signature);
    auto got = download(std::move(d));
    if (!c.error) {
      ASSERT_TRUE(got.has_value()) << static_cast<int>(got.error().kind);
      EXPECT_EQ(got->bytes, kBody);
      EXPECT_EQ(got->trusted_comment, "version:0.1.15");
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().kind, *c.error);
    }
  }
}

// Each kind of failure fills its own field: the URL and limit for 29 bytes against 5, the HTTP
// status, or minisign's reason.
TEST_F(SignedDownload, SaysWhatFailed) {
  auto over = download({.bytes = {url("/body"), 5}, .signature = signature("a"), .keys = {key("a")}});
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().url, url("/body"));
  EXPECT_EQ(over.error().limit, 5u);
  auto missing = download({.bytes = {url("/missing"), 5}, .signature = signature("a"), .keys = {key("a")}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().status, 404);
  auto other = download({.bytes = {url("/body"), 100}, .signature = signature("b"), .keys = {key("a")}});
  ASSERT_FALSE(other.has_value());
  // A minisign signature carries the id of its key, so b's is told apart from a's by id, not
  // reported as a bad signature.
  EXPECT_EQ(other.error().minisign, minisign::Error::key_id_mismatch);
}

// The caller's checks run on verified bytes only, and their failure is the caller's own.
TEST_F(SignedDownload, RunsTheCallersCheckLast) {
  // Counts calls across both runs below, so it shows whether the second one reached the check.
  int checked = 0;
  auto check = [&](Signed s) -> std::expected<std::size_t, std::string> {
    ++checked;
    // The file is signed as 0.1.15, so this refuses a download whose signature is good.
    if (s.trusted_comment != "version:0.1.16") return std::unexpected("names " + s.trusted_comment);
    return s.bytes.size();
  };
  // Turns a download error into the check's error type, so that the caller sees a single type; the
  // prefix shows which side failed.
  auto describe = [](const Error& e) { return "pipeline " + std::to_string(static_cast<int>(e.kind)); };
  Download signed_a{.bytes = {url("/body"), 100}, .signature = signature("a"), .keys = {key("a")}};
  auto refused = runtime_.block_on(run(runtime_, client(), std::move(signed_a), check, describe));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "names version:0.1.15");
  EXPECT_EQ(checked, 1);
  Download signed_b{.bytes = {url("/body"), 100}, .signature = signature("b"), .keys = {key("a")}};
  auto unsigned_bytes = runtime_.block_on(run(runtime_, client(), std::move(signed_b), check, describe));
  ASSERT_FALSE(unsigned_bytes.has_value());
  // 4 is the numeric value of Kind::signature, so reordering that enum changes this text.
  EXPECT_EQ(unsigned_bytes.error(), "pipeline 4");
  // Still 1: the check never saw the bytes that failed verification.
  EXPECT_EQ(checked, 1);
}

}  // namespace
}  // namespace morva::signed_download
