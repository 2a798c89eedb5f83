/*
 * Checks the updater from the release document to the installed file, and then the shell's own
 * update record. The parsing and endpoint tests need no server. The download test runs against a
 * local TLS peer that stands behind a made-up host name, with the real file system under it. The
 * last test drives a whole test application and judges it by the notices it puts out, which have
 * to be pumped before they can be read.
 */
#include "framework/updater.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/peer_server.h"
#include "support/test_app.h"
#include "web_bundle/shell_update.h"

namespace morva::framework {
namespace {

// Folds both outcomes into one string, so a single table can hold documents that parse and
// documents that fail. A good one reads as version, url and signature with a space between them.
std::string read_doc(std::string_view text) {
  auto update = read_release_document(text, "linux-x86_64");
  return update ? update->version + " " + update->url + " " + update->signature : update.error().text;
}

TEST(Updater, ReadsTheReleaseDocumentForThisPlatform) {
  // A `platforms` object decides alone once it is there: the third document has a url and
  // signature at the top level too, yet fails because its only entry is for linux-aarch64. Without
  // `platforms` the top level is used, and `name` serves when `version` is absent. A version that
  // is a number counts as none, and a repeated key is an error, so neither of two versions wins
  // silently.
  const std::pair<std::string_view, std::string> cases[] = {
      {R"({"version":"0.1.15","platforms":{"linux-aarch64":{"url":"a","signature":"s"},
          "linux-x86_64":{"url":"https://x/m","signature":"c2ln"}}})",
       "0.1.15 https://x/m c2ln"},
      {R"({"name":"0.2.0","notes":"n","pub_date":"d","url":"https://x/m","signature":"s"})", "0.2.0 https://x/m s"},
      {R"({"version":"0.1.15","platforms":{"linux-aarch64":{"url":"a","signature":"s"}},"url":"u","signature":"s"})",
       "the release document has no entry for linux-x86_64"},
      {R"({"version":"0.1.15","url":"https://x/m"})", "the release document gives no url and signature for linux-x86_64"},
      {R"({"version":1,"url":"u","signature":"s"})", "the release document names no version"},
      {R"({"version":"0.1.15","version":"9.9.9","url":"u","signature":"s"})",
       "the release document is not valid JSON: duplicate key \"version\""},
      {R"([])", "the release document is not a JSON object"},
      {R"({"version":"0.1.15","platforms":[]})", "the release document's \"platforms\" is not an object"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(read_doc(text), expected) << text;
}

// The refusal comes out of build(), so a caller learns of a bad endpoint before it holds an
// updater at all.
TEST(Updater, RefusesAnEndpointThatIsNotHttpsBeforeAnyRequest) {
  UpdaterPlugin plugin{"a2V5", true, "0.1.14", "/nowhere"};
  auto http = plugin.builder().endpoints({"http://drov.example/updates/stable/desktop/latest.json"}).build();
  ASSERT_FALSE(http.has_value());
  EXPECT_EQ(http.error().text,
            "the updater refuses insecure transport: the endpoint http://drov.example/updates/stable/desktop/"
            "latest.json is not https");
  EXPECT_TRUE(plugin.builder().endpoints({"https://drov.example/x"}).build().has_value());
}

// The download is measured as it arrives, before its signature is even read.
TEST(Updater, AnOversizedDownloadLeavesTheInstalledFileAlone) {
  // The process id keeps test runs that happen at the same time out of each other's folder.
  auto dir = std::filesystem::temp_directory_path() / ("morva-updater-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  {
    // The inner block ends the peer, which works in this folder, before the folder is removed
    // below.
    test::PeerServer peer(dir / "tls");
    // Eleven bytes against the limit of 10 set below: the smallest body that is too large.
    peer.route("/big", 200, nlohmann::json::array(), std::string(11, 'x'));
    const auto installed = dir / "morva";
    std::ofstream(installed) << "old";

    http_client::Options options;
    // Sends connections for the host's port 443 to the peer's real port on this machine, so the
    // URLs can stay plain https ones without a port.
    options.resolve.push_back({"drov.example", 443, "127.0.0.1", static_cast<std::uint16_t>(peer.https_port)});
    // Without the peer's own CA the TLS handshake would fail first, and the test would see that
    // error in place of the size error.
    options.extra_ca_file = peer.ca_file;
    UpdaterPlugin plugin{"a2V5", true, "0.1.14", installed};
    auto updater = plugin.builder().endpoints({"https://drov.example/latest.json"}).http(options).download_limit(10).build();
    ASSERT_TRUE(updater.has_value());
    task::Runtime runtime(1, 1);
    // The update is handed over directly, so the endpoint's latest.json is not needed and the peer
    // has no route for it.
    auto installed_update =
        runtime.block_on(updater->download_and_install(runtime, Update{"0.1.15", "https://drov.example/big", "c2ln"}));
    // Comes before the ASSERT below, which leaves the block at once when it fails.
    runtime.shutdown();
    ASSERT_FALSE(installed_update.has_value());
    EXPECT_EQ(installed_update.error().text, "https://drov.example/big is larger than 10 bytes");
    std::string left;
    std::getline(std::ifstream(installed), left);
    EXPECT_EQ(left, "old");
    // A partly written download left beside the installed file would make this 3.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 2);  // tls/ and morva
  }
  std::filesystem::remove_all(dir);
}

TEST(ShellUpdate, ADownloadRecordOpensOnlyHttpsLinks) {
  testing::TestApp t(run::make_builder());  // with the opener plugin
  shell_update::ShellUpdate record;
  // With nothing recorded, applying is no error: it succeeds with false, meaning that nothing was
  // opened.
  EXPECT_EQ(shell_update::shell_update_apply(t.app(), record).value(), false);

  // set() takes the http link without complaint; the scheme is checked when the update is applied.
  record.set(t.app(), {shell_update::Available::Kind::Download, "0.1.15", "http://drov.example/get"});
  auto refused = shell_update::shell_update_apply(t.app(), record);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text, "refusing to open the update link http://drov.example/get: only https links are opened");

  record.set(t.app(), {shell_update::Available::Kind::Download, "0.1.15", "https://drov.example/get"});
  EXPECT_EQ(shell_update::shell_update_apply(t.app(), record).value(), true);
  EXPECT_EQ(record.get()->url, "https://drov.example/get");  // the record stays

  t.pump();
  std::vector<Json> notices = t.take_output();
  std::vector<Json> seen;
  for (const auto& n : notices)
    if (n.value("notice", "") != "window") seen.push_back(n);
  // Two calls of set() and one accepted apply make three notices. The refused apply adds none, and
  // window notices are left out because they do not concern the update.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0]["name"], "shell-update-ready");
  EXPECT_EQ(seen[0]["payload"], Json::parse(R"({"kind":"download","version":"0.1.15","url":"http://drov.example/get"})"));
  EXPECT_EQ(seen[2], (Json{{"notice", "open_url"}, {"url", "https://drov.example/get"}}));
}

}  // namespace
}  // namespace morva::framework
