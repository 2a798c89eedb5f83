/*
 * Checks the embedded front end from its table up to the answer for a request. EmbeddedAssets
 * decompresses files out of a table, lookup_page turns a path into a key by trying candidates, and
 * serve_embedded adds the type and a policy carrying the script hashes. Most tests build a small
 * table with OwnedAssetTable and made-up hashes. The last group reads the table built into the
 * program and computes its hashes again from the content.
 */
#include "framework/assets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/html_scripts.h"
#include "crypto/sha256.h"

namespace morva::framework {
namespace {

using Views = std::vector<std::string_view>;

std::string text_of(const Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

// Records every key asked for, to show the order in which the page lookup tries its candidates.
class RecordingAssets final : public AssetProvider {
 public:
  // Keeps a reference, so the wrapped provider must outlive this one.
  explicit RecordingAssets(const AssetProvider& inner) : inner_(inner) {}
  std::optional<Bytes> get(std::string_view key) const override {
    // Noted before the lookup, so candidates that are not found are recorded too.
    asked.emplace_back(key);
    return inner_.get(key);
  }
  void for_each(const std::function<void(std::string_view, std::span<const std::uint8_t>)>& fn) const override {
    inner_.for_each(fn);
  }
  std::vector<std::string_view> hashes(std::string_view key) const override { return inner_.hashes(key); }

  // Mutable because get is const in the interface but has to add to this list.
  mutable std::vector<std::string> asked;

 private:
  const AssetProvider& inner_;
};

constexpr std::string_view kPolicy = "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; object-src 'none'";

// A small front end: "/docs.html" holds a stream that does not decode, and "/short.txt"
// claims more bytes than its stream holds.
class AssetsTest : public ::testing::Test {
 protected:
  static OwnedAssetTable make() {
    // The overlapping names are deliberate: both 404 forms exist, so their order shows, and the
    // "/docs.html" that cannot be decoded stands before a good "/docs/index.html".
    std::vector<AssetSource> files{
        AssetSource::of("/index.html", "<p>root</p>"),
        AssetSource::of("/404.html", "<p>not found</p>"),
        AssetSource::of("/404/index.html", "<p>404 folder</p>"),
        AssetSource::of("/channel/index.html", "<p>channel</p>"),
        AssetSource::of("/docs/index.html", "<p>docs</p>"),
        AssetSource{"/docs.html", Bytes{0x1b, 0xff, 0x00, 0x42}, 40},
        AssetSource::of("/release notes.txt", "notes"),
        AssetSource::of("/app.js", "run()"),
        AssetSource::of("/empty.txt", ""),
    };
    AssetSource shorter = AssetSource::of("/short.txt", "abc");
    // The stream holds the three bytes of "abc", so a recorded size of 5 can never be met.
    shorter.size = 5;
    files.push_back(std::move(shorter));
    // The arguments are the files, the hashes of each page's own scripts, and the hashes of the
    // script files shared by all. A refused table would make value() throw and so fail the test.
    return OwnedAssetTable::build(std::move(files),
                                  {{"/index.html", {"'sha256-i1'", "'sha256-i2'", "'sha256-i3'", "'sha256-i4'"}},
                                   {"/channel/index.html", {"'sha256-c1'", "'sha256-c2'"}}},
                                  {"'sha256-s1'", "'sha256-s2'"})
        .value();
  }

  // Must stay above assets, which is built from its table. Members are made in this order and
  // destroyed in reverse, so the table outlives its user.
  OwnedAssetTable owned = make();
  EmbeddedAssets assets{owned.table()};
};

TEST_F(AssetsTest, GetDecompressesExactKeysOnly) {
  EXPECT_EQ(text_of(assets.get("/channel/index.html").value()), "<p>channel</p>");
  EXPECT_EQ(text_of(assets.get("/release notes.txt").value()), "notes");
  // An empty file is present with no bytes, which differs from the absent result for an unknown
  // key.
  EXPECT_EQ(assets.get("/empty.txt"), Bytes{});
  // get adds no leading slash, ignores no case and trims nothing. Such leniency belongs to
  // lookup_page.
  for (const std::string_view key : {"/missing", "channel/index.html", "/CHANNEL/index.html", "/channel/index.html/", ""}) {
    EXPECT_EQ(assets.get(key), std::nullopt) << key;
  }
}

// Both kinds of damage look like a missing file, so a page lookup moves on to its next candidate
// instead of serving broken content.
TEST_F(AssetsTest, StreamsThatDoNotDecodeToTheRecordedSizeAreAbsent) {
  EXPECT_EQ(assets.get("/docs.html"), std::nullopt);
  EXPECT_EQ(assets.get("/short.txt"), std::nullopt);
}

TEST_F(AssetsTest, ForEachVisitsEveryFileWithItsCompressedStream) {
  std::vector<std::string> keys;
  // The visitor receives the stream as stored, without decoding. That is why "/docs.html" turns up
  // here although get cannot return it.
  assets.for_each([&](std::string_view key, std::span<const std::uint8_t> stream) {
    keys.emplace_back(key);
    if (key == "/docs.html") {
      EXPECT_EQ(Bytes(stream.begin(), stream.end()), (Bytes{0x1b, 0xff, 0x00, 0x42}));
    }
  });
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"/404.html", "/404/index.html", "/app.js", "/channel/index.html",
                                            "/docs.html", "/docs/index.html", "/empty.txt", "/index.html",
                                            "/release notes.txt", "/short.txt"}));
}

// A key without a page entry, known or not, still gets the script files' hashes. For "/index.html"
// that makes 2 shared and 4 of its own.
TEST_F(AssetsTest, HashesAreTheScriptFilesThenThePagesOwn) {
  EXPECT_EQ(assets.hashes("/channel/index.html"), (Views{"'sha256-s1'", "'sha256-s2'", "'sha256-c1'", "'sha256-c2'"}));
  EXPECT_EQ(assets.hashes("/index.html").size(), 6u);
  EXPECT_EQ(assets.hashes("/app.js"), (Views{"'sha256-s1'", "'sha256-s2'"}));
  EXPECT_EQ(assets.hashes("/missing.html"), (Views{"'sha256-s1'", "'sha256-s2'"}));
}

// The path is decoded, given one leading slash and stripped of the trailing one. Then the lookup
// tries the key itself, the key with ".html", the key with "/index.html", and at last the root
// page. "channel/" becomes "/channel", misses twice and is answered by "/channel/index.html". An
// empty path or "/" goes directly to the root page.
TEST_F(AssetsTest, PageLookupTriesItsCandidatesInOrder) {
  const struct {
    std::string_view path;
    std::vector<std::string> asked;  // the last one answers
  } cases[] = {
      {"channel/", {"/channel", "/channel.html", "/channel/index.html"}},
      {"/channel", {"/channel", "/channel.html", "/channel/index.html"}},
      {"/404/", {"/404", "/404.html"}},  // before "/404/index.html" is looked at
      {"", {"/index.html"}},
      {"/", {"/index.html"}},
      {"/no/such/page", {"/no/such/page", "/no/such/page.html", "/no/such/page/index.html", "/index.html"}},
      {"/release%20notes.txt", {"/release notes.txt"}},
      {"%2Fchannel/", {"/channel", "/channel.html", "/channel/index.html"}},   // decoded before the "/" goes
      {"/docs/", {"/docs", "/docs.html", "/docs/index.html"}},               // the corrupt "/docs.html" is passed over
      {"/short.txt", {"/short.txt", "/short.txt.html", "/short.txt/index.html", "/index.html"}},
  };
  for (const auto& c : cases) {
    // A new recorder for each case, so that the list holds the keys of one lookup only.
    RecordingAssets recording(assets);
    const auto answer = lookup_page(recording, c.path);
    ASSERT_TRUE(answer) << c.path;
    EXPECT_EQ(recording.asked, c.asked) << c.path;
    // The answering key is the last one asked for, so the search stops at its first hit.
    EXPECT_EQ(answer->key, c.asked.back()) << c.path;
    // Read from the unwrapped provider, so this check adds nothing to the recorded list.
    EXPECT_EQ(answer->bytes, assets.get(answer->key)) << c.path;
  }
}

TEST(AssetsLookup, NothingAnswersWithoutARootPage) {
  // Without "/index.html" the last candidate fails too, which is the way to an empty lookup and to
  // status 404. Pages that do exist are still found.
  const auto owned = OwnedAssetTable::build({AssetSource::of("/channel/index.html", "c")}).value();
  const EmbeddedAssets assets(owned.table());
  EXPECT_EQ(lookup_page(assets, "/elsewhere"), std::nullopt);
  EXPECT_EQ(lookup_page(assets, "/channel/")->key, "/channel/index.html");

  const auto response = serve_embedded(assets, std::string(kPolicy), SchemeRequest{.url = "app://localhost/x"});
  EXPECT_EQ(response.status, 404);
  EXPECT_TRUE(response.body.empty());
}

TEST(AssetsTable, FindsEveryKeyOfALargeTableAndNothingElse) {
  std::vector<AssetSource> files;
  // The single byte is not meant as a real stream. find_file only locates the entry and decodes
  // nothing.
  for (int i = 0; i < 1500; ++i) files.push_back({"/f/" + std::to_string(i) + ".txt", Bytes{1}, 1});
  const auto owned = OwnedAssetTable::build(std::move(files)).value();
  const AssetTable& table = owned.table();
  ASSERT_EQ(table.files.size(), 1500u);
  for (int i = 0; i < 1500; ++i) {
    const std::string key = "/f/" + std::to_string(i) + ".txt";
    const AssetFile* file = table.find_file(key);
    ASSERT_NE(file, nullptr) << key;
    // Comparing the key as well catches a search that lands on a neighbouring entry.
    EXPECT_EQ(file->key, key);
    // Keys from 1500 to 2999 have the same shape as the stored ones but are absent, so a near
    // match would be noticed.
    EXPECT_EQ(table.find_file("/f/" + std::to_string(i + 1500) + ".txt"), nullptr);
  }
  // Files and pages are separate lists: a file for which no page was given has no page entry.
  EXPECT_EQ(table.find_page("/f/1.txt"), nullptr);
}

TEST(AssetsTable, RefusesADuplicateKeyAndServesAnEmptyTable) {
  // The contents differ, so it is the key alone that makes these duplicates. Keeping either one
  // would silently hide the other.
  EXPECT_FALSE(OwnedAssetTable::build({AssetSource::of("/a", "1"), AssetSource::of("/a", "2")}));
  // The same rule holds for the list of pages.
  EXPECT_FALSE(OwnedAssetTable::build({}, {{"/p.html", {}}, {"/p.html", {}}}));

  const auto empty = OwnedAssetTable::build({}).value();
  const EmbeddedAssets assets(empty.table());
  EXPECT_EQ(assets.get("/index.html"), std::nullopt);
  EXPECT_EQ(lookup_page(assets, "/"), std::nullopt);
  EXPECT_TRUE(assets.hashes("/index.html").empty());
}

// Sources are appended at the end of each matching directive, and script-src-elem counts as one.
// Even after 'none' they are added and the word stays.
TEST(AssetsPolicy, HashesGoIntoEveryScriptSrcDirective) {
  const Views sources{"'sha256-a'", "'sha256-b'"};
  const struct {
    std::string_view policy, expected;
  } cases[] = {
      {kPolicy, "default-src 'self'; script-src 'self' 'wasm-unsafe-eval' 'sha256-a' 'sha256-b'; object-src 'none'"},
      {"script-src-elem 'self'; script-src 'none'",
       "script-src-elem 'self' 'sha256-a' 'sha256-b'; script-src 'none' 'sha256-a' 'sha256-b'"},
      // Loose spacing and empty directives are tidied; the directives stay in their order.
      {" default-src 'self' ;;script-src 'self'; ", "default-src 'self'; script-src 'self' 'sha256-a' 'sha256-b'"},
      // Without a script-src directive the policy is left as it is: adding one would shut out
      // what default-src allows.
      {"default-src 'self'", "default-src 'self'"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(csp_with_hashes(c.policy, sources), c.expected) << c.policy;
  // With nothing to add, the policy comes back unchanged.
  EXPECT_EQ(csp_with_hashes(kPolicy, {}), kPolicy);
}

// The path ends at the first "?" or "#", whichever comes first, so "/a#b?c" gives "/a". Escapes
// such as %20 are kept, because lookup_page does the decoding. A URL without a path gives an empty
// one, which the lookup treats as the root page.
TEST(AssetsServe, RequestPathIsTheUrlPathWithoutQueryOrFragment) {
  const struct {
    std::string_view url, path;
  } cases[] = {
      {"app://localhost/channel/?x#y", "/channel/"},
      {"app://localhost/w/docs/?id=a", "/w/docs/"},
      {"app://localhost/a#b?c", "/a"},
      {"app://localhost", ""},
      {"app://localhost?x=1", ""},
      {"app://localhost/release%20notes.txt", "/release%20notes.txt"},
      {"/plain/path?q", "/plain/path"},
  };
  for (const auto& c : cases) EXPECT_EQ(request_path(c.url), c.path) << c.url;
}

TEST_F(AssetsTest, ServedPagesCarryThePolicyWithTheirHashes) {
  // The query and the fragment must not reach the lookup, or no candidate would match and the root
  // page would answer.
  const auto page = serve_embedded(assets, std::string(kPolicy), SchemeRequest{.url = "app://localhost/channel/?x=1#top"});
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.headers.get("Content-Type"), "text/html");
  // The hashes go in behind the sources already there, shared ones first and the page's own last,
  // and the other directives keep their places.
  EXPECT_EQ(page.headers.get("Content-Security-Policy"),
            "default-src 'self'; script-src 'self' 'wasm-unsafe-eval' 'sha256-s1' 'sha256-s2' 'sha256-c1' "
            "'sha256-c2'; object-src 'none'");
  EXPECT_EQ(text_of(page.body), "<p>channel</p>");

  // An unknown route gets the root page, with the root page's hashes.
  const auto fallback = serve_embedded(assets, std::string(kPolicy), SchemeRequest{.url = "app://localhost/nowhere"});
  EXPECT_EQ(text_of(fallback.body), "<p>root</p>");
  // The hashes must follow the key that answered, not the path asked for. With those of "/nowhere"
  // the root page's inline scripts would be blocked.
  EXPECT_NE(fallback.headers.get("Content-Security-Policy")->find("'sha256-i4'"), std::string_view::npos);

  const auto script = serve_embedded(assets, std::string(kPolicy), SchemeRequest{.url = "app://localhost/app.js"});
  EXPECT_EQ(script.status, 200);
  EXPECT_EQ(script.headers.get("Content-Type"), "text/javascript");
  // hashes() would return the shared ones for this key too, but the policy header is for HTML
  // answers only.
  EXPECT_EQ(script.headers.get("Content-Security-Policy"), std::nullopt);

  // Without a policy there is no header at all, not even one holding only the hashes.
  const auto unguarded = serve_embedded(assets, std::nullopt, SchemeRequest{.url = "app://localhost/"});
  EXPECT_EQ(unguarded.headers.get("Content-Type"), "text/html");
  EXPECT_EQ(unguarded.headers.get("Content-Security-Policy"), std::nullopt);
}

// The extension is the part after the last dot of the last path segment, in any case, so
// "/app.js.map" is JSON. Without a known one the content decides. A byte order mark and white
// space before the markup are skipped, and JSON has to parse, so "{not json" falls back to the
// general binary type, as plain words do.
TEST(AssetsMime, ByExtensionThenByContent) {
  const auto bytes = [](std::string_view text) { return Bytes(text.begin(), text.end()); };
  const struct {
    std::string_view path;
    Bytes content;
    std::string_view mime;
  } cases[] = {
      {"/index.html", {}, "text/html"},
      {"/a/app.JS", {}, "text/javascript"},
      {"/m.mjs", {}, "text/javascript"},
      {"/lib/format.cjs", {}, "text/javascript"},
      {"/wasm/add.wasm", {}, "application/wasm"},
      {"/manifest.webmanifest", {}, "application/manifest+json"},
      {"/fonts/a.woff2", {}, "font/woff2"},
      {"/app.js.map", {}, "application/json"},
      {"/release notes.txt", {}, "text/plain"},
      {"/favicon.ico", {}, "image/vnd.microsoft.icon"},
      // The extension wins over the content: a model is never taken for a page.
      {"/models/face.tflite", bytes("<html><script>x</script>"), "application/octet-stream"},
      {"/.well-known/apple-app-site-association", bytes(" {\"applinks\": {}}\n"), "application/json"},
      {"/page", bytes("\xEF\xBB\xBF\n<!DOCTYPE html><html>"), "text/html"},
      {"/v1.2/page", bytes("<!-- note --><p>"), "text/html"},  // the dot is in a folder name
      {"/image", bytes("\x89PNG\r\n\x1a\n...."), "image/png"},
      {"/module", Bytes{0x00, 0x61, 0x73, 0x6d, 0x01}, "application/wasm"},
      {"/notjson", bytes("{not json"), "application/octet-stream"},
      {"/data.unknown", bytes("plain words"), "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(guess_mime(c.path, c.content), c.mime) << c.path;
}

// The table the build made from assets/.
class EmbeddedTableTest : public ::testing::Test {
 protected:
  static std::string source_of(std::string_view bytes) {
    // This is the form a policy expects: the base64 of the SHA-256 over the exact bytes, in single
    // quotes. One changed space in a script gives another hash.
    return "'sha256-" + base64::encode(sha256::digest(bytes)) + "'";
  }
  // Declared before assets, which is initialised from it.
  const AssetTable& table = embedded_asset_table();
  EmbeddedAssets assets{table};
};

TEST_F(EmbeddedTableTest, EveryScriptFileIsHashedExceptCommonJs) {
  std::vector<std::string> expected;
  std::size_t cjs = 0;
  for (const AssetFile& file : table.files) {
    const auto content = assets.get(file.key);
    ASSERT_TRUE(content) << file.key;
    const std::string source = source_of(text_of(*content));
    // Equal files are not merged here, so the table is expected to list a hash once for each
    // script file.
    if (file.key.ends_with(".js") || file.key.ends_with(".mjs")) expected.push_back(source);
    if (!file.key.ends_with(".cjs")) continue;
    ++cjs;
    // A CommonJS file must be in neither list, since a hash in the policy would allow its text to
    // run as a script.
    EXPECT_EQ(std::count(table.script_hashes.begin(), table.script_hashes.end(), source), 0) << file.key;
    for (const AssetPage& page : table.pages) {
      EXPECT_EQ(std::count(page.hashes.begin(), page.hashes.end(), source), 0) << file.key << " in " << page.key;
    }
    // Asking for the file itself brings no hash of its own, just the shared list.
    EXPECT_EQ(assets.hashes(file.key), Views(table.script_hashes.begin(), table.script_hashes.end()));
  }
  // Without at least one such file the checks above would pass without testing anything.
  EXPECT_GE(cjs, 1u);
  std::vector<std::string> actual(table.script_hashes.begin(), table.script_hashes.end());
  // Both sides are sorted because the order of the script files' hashes is not part of what is
  // checked.
  std::sort(expected.begin(), expected.end());
  std::sort(actual.begin(), actual.end());
  EXPECT_EQ(actual, expected);
}

TEST_F(EmbeddedTableTest, EveryPageListsItsInlineScriptsInDocumentOrder) {
  std::size_t html = 0;
  for (const AssetFile& file : table.files) {
    if (!file.key.ends_with(".html")) continue;
    ++html;
    // Every HTML file needs an entry here. Without one its inline scripts would get no hashes, and
    // the policy would block them.
    const AssetPage* page = table.find_page(file.key);
    ASSERT_NE(page, nullptr) << file.key;
    const std::string content = text_of(assets.get(file.key).value());
    std::vector<std::string> expected;
    // Hashed in the order found and compared unsorted, so the table has to keep document order.
    for (const std::string_view script : html_scripts::inline_scripts(content)) expected.push_back(source_of(script));
    EXPECT_EQ(std::vector<std::string>(page->hashes.begin(), page->hashes.end()), expected) << file.key;
    // Pins the number of inline scripts as well: a page of the front end that gains or loses one
    // fails here until this line is changed.
    EXPECT_TRUE(expected.size() == 2 || expected.size() == 4) << file.key << " has " << expected.size();
  }
  // Each HTML file was found among the pages above, so equal counts mean that no page entry is
  // left without its file.
  EXPECT_EQ(table.pages.size(), html);
}

TEST_F(EmbeddedTableTest, TheShellsRoutesArePagesOfTheTable) {
  for (const std::string_view route : {"channel/", "w/docs/", "w/sheets/", "w/books/", "docs/", "sheets/", "books/",
                                       "join/", "invite/", "invite/space/", "link/", "devices/add/", "auth/identity/",
                                       "404/"}) {
    const auto answer = lookup_page(assets, route);
    ASSERT_TRUE(answer) << route;
    if (route != "404/") {
      // An answer alone proves little, since an unknown route gets the root page. Only the key
      // shows that the route has a page of its own.
      EXPECT_EQ(answer->key, "/" + std::string(route) + "index.html");
    }
  }
  // "/404.html" is tried before "/404/index.html", which is why this route is left out of the
  // loop's key check.
  EXPECT_EQ(lookup_page(assets, "/404/")->key, "/404.html");
  EXPECT_EQ(lookup_page(assets, "/notes/release%20notes.txt")->key, "/notes/release notes.txt");
  EXPECT_EQ(lookup_page(assets, "/no/such/route")->key, "/index.html");
}

}  // namespace
}  // namespace morva::framework
