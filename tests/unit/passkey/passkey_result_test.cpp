// What a ceremony answers: the exact JSON of each credential kind, the refusals by code (with
// the one machine-readable reason), and where the failure record goes.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "passkey/passkey_result.h"

namespace morva::passkey_result {
namespace {

using framework::AuthenticatorFailure;
using framework::Credential;

// The braces choose the vector's iterator-pair constructor, since iterators cannot become single
// bytes, so the result holds one byte for each character.
std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

// Fills the fields of both ceremonies whatever the kind, so the expected JSON also proves
// selection: a registration must not show the signature, nor an assertion the attestation object.
// Each field has its own two letters, which makes a swapped field visible. Two bytes give three
// base64url characters, for example "id" becomes "aWQ".
Credential credential(Credential::Kind kind) {
  Credential c;
  c.kind = kind;
  c.id = bytes("id");
  c.client_data_json = bytes("cd");
  c.attestation_object = bytes("ao");
  c.authenticator_data = bytes("ad");
  c.signature = bytes("sg");
  c.user_id = bytes("us");
  return c;
}

// An argument of nullopt leaves its member unset, so a test can tell "no output" from an empty
// one, and "support not reported" from false.
framework::PrfOutput prf(std::optional<std::string> first, std::optional<std::string> second, std::optional<bool> supported) {
  framework::PrfOutput out;
  if (first) out.first = base::SecretBytes(*first);
  if (second) out.second = base::SecretBytes(*second);
  out.supported = supported;
  return out;
}

// Gives the credential's JSON or the refusal's, so accepted and refused credentials are compared
// in the same way.
std::string json_of(const Credential& c) {
  auto out = read_authorization(c);
  return out ? out->dump() : out.error().to_json().dump();
}

// The credentials below differ from the plain one of their kind in one respect or a few, so a
// failing row points at the rule it covers.
TEST(PasskeyResult, CredentialsAsWebAuthnJson) {
  using K = Credential::Kind;
  auto platform_reg = credential(K::PlatformRegistration);
  auto reg_prf = credential(K::PlatformRegistration);
  // Support is reported as false although a result is present. Both are expected in the answer as
  // they stand: "enabled":false beside the first result, where the byte "f" becomes "Zg".
  reg_prf.prf = prf("f", std::nullopt, false);
  auto reg_check = credential(K::PlatformRegistration);
  // Support without any output gives "enabled":true and no "results" member.
  reg_check.prf = prf(std::nullopt, std::nullopt, true);
  auto reg_no_attestation = credential(K::PlatformRegistration);
  // A missing attestation object is not refused; the answer carries an empty string in its place.
  reg_no_attestation.attestation_object.reset();
  auto assertion = credential(K::PlatformAssertion);
  auto assertion_prf = credential(K::PlatformAssertion);
  // Assertions are given no support flag, and their expected JSON has "results" without "enabled".
  assertion_prf.prf = prf("f", "s", std::nullopt);
  auto assertion_first = credential(K::PlatformAssertion);
  assertion_first.prf = prf("f", std::nullopt, std::nullopt);
  auto assertion_second_only = credential(K::PlatformAssertion);
  // A second output without a first counts as no output: the expected JSON is the same as for an
  // assertion with no PRF at all.
  assertion_second_only.prf = prf(std::nullopt, "s", std::nullopt);
  auto no_user = credential(K::PlatformAssertion);
  // An empty user id has to come out as a null userHandle, not as an empty string.
  no_user.user_id.clear();
  auto key_reg = credential(K::SecurityKeyRegistration);
  // "bluetooth" and "internal" are expected to be dropped, and the other three to keep their
  // order: usb, ble, nfc.
  key_reg.transports = {"usb", "bluetooth", "ble", "internal", "nfc"};
  key_reg.prf = prf("f", std::nullopt, true);  // never reported for security keys
  auto key_assertion = credential(K::SecurityKeyAssertion);
  key_assertion.prf = prf("f", std::nullopt, std::nullopt);

  // Stops inside clientExtensionResults, right after credProps. A row adds "}" to close it, or a
  // comma with the "prf" member and then the "}".
  const std::string reg_head = R"({"authenticatorAttachment":"platform","clientExtensionResults":{"credProps":{"rk":true})";
  // Platform registrations answer with the transports "internal" and "hybrid" although
  // credential() sets none.
  const std::string reg_tail =
      R"(,"id":"aWQ","rawId":"aWQ","response":{"attestationObject":"YW8","clientDataJSON":"Y2Q","transports":["internal","hybrid"]},"type":"public-key"})";
  // Stops just after the opening brace of clientExtensionResults. Here the closing brace belongs
  // to get_tail, so a row adds the bare "prf" member or nothing, unlike the registration pieces
  // above.
  const std::string get_head = R"({"authenticatorAttachment":"platform","clientExtensionResults":{)";
  const std::string get_tail =
      R"(},"id":"aWQ","rawId":"aWQ","response":{"authenticatorData":"YWQ","clientDataJSON":"Y2Q","signature":"c2c","userHandle":"dXM"},"type":"public-key"})";
  struct Case {
    // Points at the locals above, which have to outlive the loop over the table.
    const Credential* c;
    std::string json;
  } cases[] = {
      {&platform_reg, reg_head + "}" + reg_tail},
      {&reg_prf, reg_head + R"(,"prf":{"enabled":false,"results":{"first":"Zg"}}})" + reg_tail},
      {&reg_check, reg_head + R"(,"prf":{"enabled":true}})" + reg_tail},
      {&reg_no_attestation,
       reg_head + R"(},"id":"aWQ","rawId":"aWQ","response":{"attestationObject":"","clientDataJSON":"Y2Q","transports":["internal","hybrid"]},"type":"public-key"})"},
      {&assertion, get_head + get_tail},
      {&assertion_prf, get_head + R"("prf":{"results":{"first":"Zg","second":"cw"}})" + get_tail},
      {&assertion_first, get_head + R"("prf":{"results":{"first":"Zg"}})" + get_tail},
      {&assertion_second_only, get_head + get_tail},
      {&no_user,
       get_head + R"(},"id":"aWQ","rawId":"aWQ","response":{"authenticatorData":"YWQ","clientDataJSON":"Y2Q","signature":"c2c","userHandle":null},"type":"public-key"})"},
      {&key_reg,
       R"({"authenticatorAttachment":"cross-platform","clientExtensionResults":{},"id":"aWQ","rawId":"aWQ","response":{"attestationObject":"YW8","clientDataJSON":"Y2Q","transports":["usb","ble","nfc"]},"type":"public-key"})"},
      {&key_assertion,
       R"({"authenticatorAttachment":"cross-platform","clientExtensionResults":{},"id":"aWQ","rawId":"aWQ","response":{"authenticatorData":"YWQ","clientDataJSON":"Y2Q","signature":"c2c","userHandle":"dXM"},"type":"public-key"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_of(*c.c), c.json);
  // A credential of a kind that is not a passkey is refused, even with all its fields filled.
  EXPECT_EQ(json_of(credential(K::Other)), R"({"name":"UnknownError","message":"not a passkey credential"})");
}

// Codes 1001, 1003 and 1005 share one error name and 1006 has its own. Code 1004 is judged by its
// wording, and the others shown become UnknownError with the code in the message. The 1002 row
// contains the word "domain" to prove that the wording counts for 1004 alone.
TEST(PasskeyResult, RefusalsByCode) {
  struct Case {
    // Signed, because codes can be negative: -7 has to be printed with its sign.
    std::int64_t code;
    const char* description;
    const char* error;
  } cases[] = {
      {1001, "Cancelled.", R"({"name":"NotAllowedError","message":"Cancelled."})"},
      {1003, "Not handled.", R"({"name":"NotAllowedError","message":"Not handled."})"},
      {1005, "Not interactive.", R"({"name":"NotAllowedError","message":"Not interactive."})"},
      {1006, "Already registered.", R"({"name":"InvalidStateError","message":"Already registered."})"},
      {1004, "Application is not associated with domain drov.example",
       R"({"name":"DataError","message":"RP ID cannot be validated: Application is not associated with domain drov.example","reason":"rp_unverified"})"},
      // matched without regard to letter case, but the message keeps the platform's words
      {1004, "No ASSOCIATED app",
       R"({"name":"DataError","message":"RP ID cannot be validated: No ASSOCIATED app","reason":"rp_unverified"})"},
      {1004, "Bad DOMAIN", R"({"name":"DataError","message":"RP ID cannot be validated: Bad DOMAIN","reason":"rp_unverified"})"},
      {1004, "Request failed.", R"({"name":"UnknownError","message":"ASAuthorizationError 1004: Request failed."})"},
      {1002, "Invalid response: domain", R"({"name":"UnknownError","message":"ASAuthorizationError 1002: Invalid response: domain"})"},
      {-7, "", R"({"name":"UnknownError","message":"ASAuthorizationError -7: "})"},
  };
  // The failure's domain is "d" in all rows, so the code and the description alone decide the
  // outcome.
  for (const auto& c : cases)
    EXPECT_EQ(error_for({"d", c.code, c.description}).to_json().dump(), c.error) << c.code << " " << c.description;
}

// A reason needs both the name DataError and a telling phrase, matched without regard to letter
// case. "not associated" is too short to match, while "NOT ASSOCIATED WITH" does.
TEST(PasskeyResult, DomainRefusalReason) {
  EXPECT_EQ(passkey::domain_refusal_reason("DataError", "x Cannot Be Validated"), "rp_unverified");
  EXPECT_EQ(passkey::domain_refusal_reason("DataError", "app is NOT ASSOCIATED WITH it"), "rp_unverified");
  EXPECT_EQ(passkey::domain_refusal_reason("DataError", "not associated"), std::nullopt);
  EXPECT_EQ(passkey::domain_refusal_reason("UnknownError", "cannot be validated"), std::nullopt);
  // The phrase is there but the name is not DataError, so the JSON has no "reason" member at all,
  // not a null one.
  EXPECT_EQ(passkey::PasskeyError("SecurityError", "rp id cannot be validated").to_json().dump(),
            R"({"name":"SecurityError","message":"rp id cannot be validated"})");
}

// Each case in a fresh folder; the environment is put back afterwards.
struct FailureLog : ::testing::Test {
  // The process id keeps test programs that run at the same time out of each other's folders.
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("morva-passkey-log-" + std::to_string(::getpid()));
  // Empty means the variable was not set, which TearDown has to tell from a variable set to an
  // empty text.
  std::optional<std::string> home, state;
  void SetUp() override {
    // The value is copied at once, because a later setenv may invalidate the pointer getenv
    // returned.
    if (const char* h = std::getenv("HOME")) home = h;
    if (const char* s = std::getenv("XDG_STATE_HOME")) state = s;
    std::filesystem::create_directories(dir);
  }
  void TearDown() override {
    // A variable that was unset at the start is removed again; setting it to "" would leave a
    // different environment for the tests that follow.
    home ? (void)::setenv("HOME", home->c_str(), 1) : (void)::unsetenv("HOME");
    state ? (void)::setenv("XDG_STATE_HOME", state->c_str(), 1) : (void)::unsetenv("XDG_STATE_HOME");
    std::filesystem::remove_all(dir);
  }
  // A file that cannot be opened reads as an empty string, so a comparison with a non-empty text
  // also proves that the file exists.
  static std::string read(const std::filesystem::path& p) {
    std::ifstream in(p);
    return {std::istreambuf_iterator<char>(in), {}};
  }
};

TEST_F(FailureLog, WhereTheLogGoes) {
  ::setenv("HOME", (dir / "home").c_str(), 1);
  ::setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);
  // XDG_STATE_HOME wins although HOME is set too.
  EXPECT_EQ(log_file("app.id"), dir / "state" / "app.id" / "passkey.log");
  ::setenv("XDG_STATE_HOME", "state", 1);  // not absolute: ignored
  EXPECT_EQ(log_file("app.id"), dir / "home" / ".local" / "state" / "app.id" / "passkey.log");
  ::unsetenv("XDG_STATE_HOME");
  EXPECT_EQ(log_file("app.id"), dir / "home" / ".local" / "state" / "app.id" / "passkey.log");
  ::unsetenv("HOME");
  // With neither variable there is no place for a log, and the answer is nullopt, not a relative
  // path.
  EXPECT_EQ(log_file("app.id"), std::nullopt);
}

TEST_F(FailureLog, RecordsAreAppendedWithTheirTime) {
  ::setenv("HOME", (dir / "home").c_str(), 1);
  ::unsetenv("XDG_STATE_HOME");
  // This is 2026-01-31 12:34:56.789 in UTC. The odd milliseconds prove that they reach the log
  // line.
  const auto t = std::chrono::system_clock::time_point(std::chrono::milliseconds(1769862896789));
  const AuthenticatorFailure failure{"com.apple.AuthenticationServices.AuthorizationError", 1001, "The user canceled."};
  ::testing::internal::CaptureStderr();
  write_failure_record(failure, t, "app.id");
  // A second record one second later shows that the file is extended and that each line uses the
  // time passed in, not the clock's.
  write_failure_record({"d", -3, "x y"}, t + std::chrono::seconds(1), "app.id");
  // On stderr a record has the "[passkey]" tag and no time; in the file it has the time and no
  // tag.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[passkey] passkey ceremony failed: domain=com.apple.AuthenticationServices.AuthorizationError code=1001 "
            "message=The user canceled.\n"
            "[passkey] passkey ceremony failed: domain=d code=-3 message=x y\n");
  // None of the folders below the test's own exist beforehand, so writing the record has to create
  // the whole chain.
  const auto file = dir / "home" / ".local" / "state" / "app.id" / "passkey.log";
  EXPECT_EQ(read(file),
            "2026-01-31T12:34:56.789+00:00 passkey ceremony failed: domain=com.apple.AuthenticationServices.AuthorizationError "
            "code=1001 message=The user canceled.\n"
            "2026-01-31T12:34:57.789+00:00 passkey ceremony failed: domain=d code=-3 message=x y\n");
  // The process mask can be read only by setting it, so it is set to 0 and put back by the next
  // call.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The file and its folder get the ordinary permissions left by the mask: with a mask of 022 that
  // is 0644 for the file and 0755 for the folder.
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0777 & ~mask);
}

TEST_F(FailureLog, WithoutAHomeOnlyStderr) {
  ::unsetenv("HOME");
  ::unsetenv("XDG_STATE_HOME");
  ::testing::internal::CaptureStderr();
  // The time is the clock's epoch, which does not matter here since stderr lines carry no time.
  write_failure_record({"d", 1, "m"}, {}, "app.id");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[passkey] passkey ceremony failed: domain=d code=1 message=m\n");
  // A log folder that cannot be made is skipped.
  ::setenv("XDG_STATE_HOME", (dir / "file").c_str(), 1);
  // A regular file now stands where the state folder should be, so no folder can be created
  // beneath it.
  std::ofstream(dir / "file") << "x";
  ::testing::internal::CaptureStderr();
  write_failure_record({"d", 1, "m"}, {}, "app.id");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[passkey] passkey ceremony failed: domain=d code=1 message=m\n");
  // The blocking file must keep its content: the record is neither appended to it nor put in its
  // place.
  EXPECT_EQ(read(dir / "file"), "x");
}

}  // namespace
}  // namespace morva::passkey_result
