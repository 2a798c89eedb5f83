/*
 * Checks how release settings are read from the text built into the program and how overrides are
 * laid over them. parse_compiled takes a complete document and refuses the test-only keys,
 * apply_overrides takes a partial JSON object on top of existing settings, and apply_override_file
 * does the same from a file on disk. Refusals come back as error values, matched here by a prefix
 * that tells the entry point and by a fragment that names the key. release_key builds the key
 * files for the override cases, and the SettingsFile fixture gives the file tests a directory of
 * their own.
 */
#include "config/release_settings.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <vector>

#include <stdlib.h>

#include "base/base64.h"
#include "config/config_text.h"

namespace morva::release_settings {
namespace {

using Json = nlohmann::json;

// A parse error is recorded with EXPECT and the caller goes on with default settings, because the
// ASSERT macros return without a value and so cannot be used in a function that returns one.
ReleaseSettings compiled_settings() {
  auto settings = compiled();
  EXPECT_TRUE(settings) << settings.error();
  return settings.value_or(ReleaseSettings{});
}

// The defaults describe a well-formed file whose two ids agree. A test changes one field with a
// designated initializer, so a refusal can only come from that field.
struct KeyFile {
  std::uint64_t comment_id = 0x0123456789ABCDEF;
  std::uint64_t key_id = 0x0123456789ABCDEF;
  std::string algorithm = "Ed";
  // Whatever follows the key line; the accepted form is exactly one newline.
  std::string ending = "\n";
};

// The Base64 of a minisign public-key file, laid out as minisign writes it.
std::string release_key(const KeyFile& f) {
  // The key line holds 2 algorithm bytes, 8 id bytes and 32 key bytes, 42 in all, which Base64
  // turns into 56 characters without padding.
  std::vector<std::uint8_t> key(f.algorithm.begin(), f.algorithm.end());
  // The id is stored lowest byte first, so 0x0123456789ABCDEF becomes EF CD AB 89 67 45 23 01,
  // while the comment line prints the same number highest digit first.
  for (int i = 0; i < 8; ++i) key.push_back(static_cast<std::uint8_t>(f.key_id >> (8 * i)));
  // The key itself is filler. That is enough here because the settings are checked for the form of
  // the file, and no signature is verified with it.
  key.resize(key.size() + 32, 0x5a);
  // Room for 16 hexadecimal digits and the terminating zero.
  char id[17];
  std::snprintf(id, sizeof id, "%016llX", static_cast<unsigned long long>(f.comment_id));
  // Base64 is applied twice: once to the 42 key bytes, as in the file, and once to the whole text,
  // so that the file fits in one JSON string.
  return base64::encode("untrusted comment: minisign public key " + std::string(id) + "\n" +
                        base64::encode(key) + f.ending);
}

// The values are spelled out, so a change to the compiled-in settings has to be made here as well.
TEST(ReleaseSettings, CompiledSettingsAreComplete) {
  auto s = compiled_settings();
  EXPECT_EQ(s.web_domain, "drov.example");
  EXPECT_EQ(s.work_web_domain, "drov-work.example");
  EXPECT_EQ(s.hosts.product_api, "api.drov.example");
  EXPECT_EQ(s.hosts.work_mail, "mail.drov-work.example");
  EXPECT_EQ(s.identity_origin, "https://id.drov.example");
  EXPECT_EQ(s.update_base, "https://drov.example/updates");
  EXPECT_EQ(s.relying_party_id, "drov.example");
  // A key file is 39 characters of comment text, 16 id digits, a newline, 56 key characters and a
  // newline: 113 bytes, which Base64 pads to 152 characters.
  EXPECT_EQ(s.release_key.size(), 152u);
  EXPECT_EQ(s.finish_label.size(), 38u);
  // The test-only settings have to keep their empty defaults, since the compiled form may not
  // carry their keys.
  EXPECT_TRUE(s.resolve.empty());
  EXPECT_FALSE(s.extra_ca_file);
}

// Every entry in the table is the valid compiled document with one change, so each error has a
// single cause. The last expectation passes the unchanged document through the same dump, which
// shows that the round trip itself causes no refusal.
TEST(ReleaseSettings, CompiledFormRefusesTestKeysAndGaps) {
  auto text = Json::parse(config_text::get("release-settings.json"));
  struct Case {
    const char* what;
    Json doc;
    const char* error;
  };
  // Works on a copy, so the changes of one case do not reach the next.
  auto with = [&](const char* key, Json value) {
    auto doc = text;
    doc[key] = std::move(value);
    return doc;
  };
  // A JSON pointer lets one helper remove keys at both levels: "/hosts/workWs" erases "workWs"
  // from the object at "/hosts", and "/finishLabel" has the empty parent pointer, which is the
  // document itself.
  auto without = [&](const Json::json_pointer& at) {
    auto doc = text;
    doc[at.parent_pointer()].erase(at.back());
    return doc;
  };
  const std::vector<Case> cases = {
      {"resolve", with("resolve", {{"api.drov.example:443", "127.0.0.1:1"}}),
       "\"resolve\" is for tests only"},
      {"extraCaFile", with("extraCaFile", "/etc/hostname"), "\"extraCaFile\" is for tests only"},
      {"fidoTestDevice", with("fidoTestDevice", "/tmp/key.sock"), "\"fidoTestDevice\" is for tests only"},
      {"fidoSilenceMs", with("fidoSilenceMs", 100), "\"fidoSilenceMs\" is for tests only"},
      {"missing key", without("/finishLabel"_json_pointer), "missing key \"finishLabel\""},
      {"missing host", without("/hosts/workWs"_json_pointer), "missing key \"hosts.workWs\""},
  };
  for (const auto& c : cases) {
    auto result = parse_compiled(c.doc.dump());
    // Fatal, because the lines below read error(), which may only be done on a failed result.
    ASSERT_FALSE(result) << c.what;
    EXPECT_TRUE(result.error().text.starts_with("compiled-in release settings: ")) << result.error();
    EXPECT_NE(result.error().text.find(c.error), std::string::npos) << c.what << ": " << result.error();
  }
  // Text that breaks off has to come back as an error value; an exception escaping from the parser
  // would fail the test too.
  EXPECT_FALSE(parse_compiled("{"));
  // Written as raw text because a Json object cannot hold the same key twice. Most required keys
  // are missing as well, yet the whole message is about the duplicate, so that is found first.
  auto twice = parse_compiled(R"({"finishLabel": "a", "finishLabel": "b"})");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error(), "compiled-in release settings: duplicate key \"finishLabel\"");
  EXPECT_TRUE(parse_compiled(text.dump()));
}

TEST(ReleaseSettings, OverridesReplaceOnlyTheKeysGiven) {
  auto base = compiled_settings();
  // An empty object is a valid override and changes nothing. Comparing the result directly with
  // the settings also fails if it holds an error.
  EXPECT_EQ(apply_overrides(base, Json::object()), base);

  // Only two hosts are given, so the others must keep their compiled values: "hosts" is merged key
  // by key and not replaced as a whole.
  auto changed = apply_overrides(base, {
      {"hosts", {{"productApi", "api.test.example"}, {"workWs", "ws.test.example"}}},
      {"webDomains", {"web.test.example", "work.test.example"}},
      {"identityOrigin", "https://id.test.example:8443"},
      {"releaseKey", release_key({})},
      {"resolve", {{"api.test.example:443", "127.0.0.1:4443"}, {"id.test.example:8443", "[::1]:9000"}}},
  });
  ASSERT_TRUE(changed) << changed.error();
  // Starting from the base and comparing the whole struct also catches a field that changed
  // without being named in the overrides.
  auto expected = base;
  expected.hosts.product_api = "api.test.example";
  expected.hosts.work_ws = "ws.test.example";
  expected.web_domain = "web.test.example";
  expected.work_web_domain = "work.test.example";
  expected.identity_origin = "https://id.test.example:8443";
  expected.release_key = release_key({});
  // The address is split when it is read: "[::1]:9000" becomes the host "::1" without its brackets
  // and the number 9000. The left side stays one "host:port" string.
  expected.resolve = {{"api.test.example:443", {"127.0.0.1", 4443}}, {"id.test.example:8443", {"::1", 9000}}};
  EXPECT_EQ(*changed, expected);

  ASSERT_TRUE(changed->resolved("id.test.example", 8443));
  EXPECT_EQ(*changed->resolved("id.test.example", 8443), (Endpoint{"::1", 9000}));
  // The port is part of the lookup, so the same host on a port that is not listed has no
  // replacement address.
  EXPECT_FALSE(changed->resolved("id.test.example", 443));
}

// Each entry has one fault, and its fragment starts with the key in question, or with the path to
// it for nested keys. The fragments are searched for within the message, so its wording may go on
// after them.
TEST(ReleaseSettings, OverridesRefuseBadKeysTypesAndValues) {
  struct Case {
    Json file;
    const char* error;
  };
  // One byte short of the 38 required. The cases below build on it: two more letters make 39, a
  // tab makes 38 with one unprintable byte, and dropping a letter before adding the two bytes of
  // an accented letter also makes 38, so there the refusal is about ASCII and not about length.
  const std::string label37(37, 'x');
  // Some near misses depend on small details. Port 8443 is accepted in an origin by the test
  // above, but the https default 443 and the zero-led 08443 are refused. In "resolve", "::1:80"
  // fails because an IPv6 address needs brackets to set off its port, and 65536 is one more than
  // the largest port.
  const std::vector<Case> cases = {
      {Json::array(), "must be a JSON object"},
      {{{"hostz", "a.example"}}, "unknown key \"hostz\""},
      {{{"hosts", {{"productAPI", "a.example"}}}}, "unknown key \"hosts.productAPI\""},
      {{{"hosts", "a.example"}}, "\"hosts\" must be an object"},
      {{{"hosts", {{"productApi", 5}}}}, "\"hosts.productApi\" must be a string"},
      {{{"relyingPartyId", nullptr}}, "\"relyingPartyId\" must be a string"},
      {{{"webDomains", {"a.example"}}}, "\"webDomains\" must be a list of two host names"},
      {{{"webDomains", {"a.example", "B.example"}}}, "\"webDomains[1]\" must be a bare lower-case host"},
      // Host names are bare and lower-case.
      {{{"hosts", {{"productApi", "API.drov.example"}}}}, "\"hosts.productApi\" must be a bare"},
      {{{"hosts", {{"productApi", "https://api.drov.example"}}}}, "\"hosts.productApi\" must be a bare"},
      {{{"hosts", {{"workSfu", "sfu.example:443"}}}}, "\"hosts.workSfu\" must be a bare"},
      {{{"hosts", {{"workSfu", "sfu.example/x"}}}}, "\"hosts.workSfu\" must be a bare"},
      {{{"hosts", {{"workSfu", "sfu.example."}}}}, "\"hosts.workSfu\" must be a bare"},
      {{{"hosts", {{"workSfu", "sfu..example"}}}}, "\"hosts.workSfu\" must be a bare"},
      {{{"hosts", {{"workSfu", "-sfu.example"}}}}, "\"hosts.workSfu\" must be a bare"},
      {{{"hosts", {{"workSfu", ""}}}}, "\"hosts.workSfu\" must be a bare"},
      {{{"relyingPartyId", "rp_id.example"}}, "\"relyingPartyId\" must be a bare"},
      // Origins are https with no path; the update base has no trailing "/", query or fragment.
      {{{"identityOrigin", "http://id.example"}}, "\"identityOrigin\" must be an https origin"},
      {{{"identityOrigin", "https://id.example/"}}, "\"identityOrigin\" must be an https origin"},
      {{{"identityOrigin", "https://id.example:443"}}, "\"identityOrigin\" must be an https origin"},
      {{{"identityOrigin", "https://id.example:08443"}}, "\"identityOrigin\" must be an https origin"},
      {{{"identityOrigin", "https://user@id.example"}}, "\"identityOrigin\" must be an https origin"},
      {{{"updateBase", "https://drov.example/updates/"}}, "\"updateBase\" must be an https URL"},
      {{{"updateBase", "https://drov.example/updates?x=1"}}, "\"updateBase\" must be an https URL"},
      {{{"updateBase", "https://drov.example/a/../updates"}}, "\"updateBase\" must be an https URL"},
      {{{"updateBase", "http://drov.example/updates"}}, "\"updateBase\" must be an https URL"},
      // The release key is a whole minisign public-key file whose two ids agree.
      {{{"releaseKey", release_key({.comment_id = 0x0123456789ABCDEE})}}, "\"releaseKey\" must be"},
      {{{"releaseKey", release_key({.algorithm = "ED"})}}, "\"releaseKey\" must be"},
      {{{"releaseKey", release_key({.ending = ""})}}, "\"releaseKey\" must be"},
      {{{"releaseKey", release_key({.ending = "\n\n"})}}, "\"releaseKey\" must be"},
      {{{"releaseKey", release_key({}).substr(4)}}, "\"releaseKey\" must be"},
      // The finish label is exactly 38 printable ASCII bytes.
      {{{"finishLabel", label37}}, "\"finishLabel\" must be exactly 38"},
      {{{"finishLabel", label37 + "xx"}}, "\"finishLabel\" must be exactly 38"},
      {{{"finishLabel", label37 + "\t"}}, "\"finishLabel\" must be exactly 38"},
      {{{"finishLabel", label37.substr(1) + "\xc3\xa9"}}, "\"finishLabel\" must be exactly 38"},
      // resolve maps "host:port" to "ip:port".
      {{{"resolve", {{"api.example", "127.0.0.1:1"}}}}, "\"resolve\" keys must be \"host:port\""},
      {{{"resolve", {{"api.example:0", "127.0.0.1:1"}}}}, "\"resolve\" keys must be \"host:port\""},
      {{{"resolve", {{"api.example:443", "localhost:1"}}}}, "\"resolve.api.example:443\" must be"},
      {{{"resolve", {{"api.example:443", "127.0.0.1"}}}}, "\"resolve.api.example:443\" must be"},
      {{{"resolve", {{"api.example:443", "::1:80"}}}}, "\"resolve.api.example:443\" must be"},
      {{{"resolve", {{"api.example:443", "127.0.0.1:65536"}}}}, "\"resolve.api.example:443\" must be"},
      {{{"resolve", {{"api.example:443", 8}}}}, "\"resolve.api.example:443\" must be a string"},
      {{{"extraCaFile", "/nonexistent/ca.pem"}}, "\"extraCaFile\" names no file"},
      {{{"extraCaFile", ""}}, "\"extraCaFile\" must be the path"},
      {{{"fidoTestDevice", ""}}, "\"fidoTestDevice\" must be the path"},
      {{{"fidoSilenceMs", 0}}, "\"fidoSilenceMs\" must be a number of milliseconds"},
      {{{"fidoSilenceMs", -5}}, "\"fidoSilenceMs\" must be a number of milliseconds"},
      {{{"fidoSilenceMs", "100"}}, "\"fidoSilenceMs\" must be a number of milliseconds"},
  };
  auto base = compiled_settings();
  for (const auto& c : cases) {
    auto result = apply_overrides(base, c.file);
    ASSERT_FALSE(result) << c.file.dump();
    // The prefix differs from that of parse_compiled, so a message tells whether the compiled text
    // or an override was refused.
    EXPECT_TRUE(result.error().text.starts_with("release settings: ")) << result.error();
    EXPECT_NE(result.error().text.find(c.error), std::string::npos) << c.file.dump() << "\n  " << result.error();
  }
}

TEST(ReleaseSettings, ErrorsNeverQuoteTheReleaseKey) {
  // Valid Base64 of the right length with the wrong algorithm id, so the value is refused for its
  // content.
  auto bad = release_key({.algorithm = "ED"});
  auto result = apply_overrides(compiled_settings(), {{"releaseKey", bad}});
  ASSERT_FALSE(result);
  // Other refused values may be quoted in part, so the test looks for the first 20 characters of
  // the key, which a shortened quote would still contain.
  EXPECT_EQ(result.error().text.find(bad.substr(0, 20)), std::string::npos) << result.error();
}

// GoogleTest makes a new fixture object for each test, so every test writes into a fresh directory
// that is removed afterwards.
class SettingsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the six X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/morva-settings-XXXXXX";
    // A fatal failure in SetUp keeps the test body from running, so no test writes files without
    // its directory.
    ASSERT_TRUE(::mkdtemp(tmpl));
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path write(const std::string& name, const std::string& text) {
    auto path = dir_ / name;
    // The stream is a temporary that is closed at the end of the statement, so the text is in the
    // file before the path is returned. Writing the same name again replaces the old content.
    std::ofstream(path) << text;
    return path;
  }
  std::filesystem::path dir_;
};

TEST_F(SettingsFile, AppliesTheFileAndTheTestOnlyKeys) {
  // The CA file has to exist, because a path that names no file is refused. Its single line is not
  // a whole certificate, so loading the settings does not depend on parsing it.
  auto ca = write("ca.pem", "-----BEGIN CERTIFICATE-----\n");
  auto file = write("settings.json", Json{{"relyingPartyId", "rp.test.example"},
                                          {"extraCaFile", ca},
                                          {"fidoTestDevice", "/run/key.sock"},
                                          {"fidoSilenceMs", 250}}.dump());
  auto result = apply_override_file(compiled_settings(), file);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->relying_party_id, "rp.test.example");
  EXPECT_EQ(result->extra_ca_file, ca);
  EXPECT_EQ(result->fido_test_device, std::filesystem::path("/run/key.sock"));
  EXPECT_EQ(result->fido_silence, std::chrono::milliseconds(250));
}

TEST_F(SettingsFile, NamesTheFileInItsErrors) {
  auto broken = write("broken.json", "{\"relyingPartyId\": ");
  auto wrong = write("wrong.json", "{\"relyingPartyId\": 1}");
  // Only a path; nothing is written there, so the error has to come from opening the file.
  auto missing = dir_ / "missing.json";
  // Read without recursion, so that a deep file is an error and not a crash.
  auto deep = write("deep.json", "{\"hosts\":" + std::string(100'000, '[') + std::string(100'000, ']') + "}");
  // A key given twice would otherwise be one of the two, silently.
  auto twice = write("twice.json", R"({"relyingPartyId": "a.example", "relyingPartyId": "b.example"})");
  // A duplicate inside "hosts" is reported by its bare name, not as "hosts.workWs" like the errors
  // about values.
  auto twice_inside = write("twice_inside.json", R"({"hosts": {"workWs": "a.example", "workWs": "b.example"}})");
  // Each pair is deduced as a path and a const char*, and this shared type is what allows the
  // braced list to be looped over.
  for (const auto& [path, error] : {std::pair{broken, "syntax error"},
                                    std::pair{wrong, "\"relyingPartyId\" must be a string"},
                                    std::pair{missing, "missing.json"},
                                    std::pair{deep, "JSON nested deeper than 512 levels"},
                                    std::pair{twice, "duplicate key \"relyingPartyId\""},
                                    std::pair{twice_inside, "duplicate key \"workWs\""}}) {
    auto result = apply_override_file(compiled_settings(), path);
    ASSERT_FALSE(result) << path;
    // Errors from a file start with this prefix in place of "release settings: ", also for the
    // wrong type in wrong.json, which the file reader passes on from the check of the values.
    EXPECT_TRUE(result.error().text.starts_with("settings file")) << result.error();
    EXPECT_NE(result.error().text.find(error), std::string::npos) << result.error();
  }
}

// Error messages quote what they refuse, so a very long value or key must not make the message
// equally long.
TEST_F(SettingsFile, QuotesLongValuesCutShort) {
  // This is 524288 characters, half of the cap, so the documents below are refused for their
  // content and not for their size.
  const std::string huge(1 << 19, 'h');  // the file itself is capped at 1 MiB
  // The long text stands in turn as a value, a top-level key, a key inside "hosts" and an address
  // in "resolve", as each is quoted by its own message.
  for (const auto& doc : {Json{{"relyingPartyId", huge + "_"}}, Json{{huge, 1}},
                          Json{{"hosts", {{huge, "a.example"}}}}, Json{{"resolve", {{"a.example:1", huge}}}}}) {
    auto result = apply_override_file(compiled_settings(), write("long.json", doc.dump()));
    ASSERT_FALSE(result);
    EXPECT_LT(result.error().text.size(), 600u) << result.error().text.substr(0, 600);
    // The start of the text followed by dots shows that it was shortened and not left out.
    EXPECT_NE(result.error().text.find("hhh..."), std::string::npos) << result.error().text.substr(0, 600);
  }
}

}  // namespace
}  // namespace morva::release_settings
