// WebAuthn options to authenticator requests: a table of options and the request (or the
// refusal) each gives, written as a small JSON account of the request.

#include <gtest/gtest.h>

#include "base/base64.h"
#include "passkey/passkey_request.h"

namespace morva::passkey_request {
namespace {

using framework::AuthenticatorRequest;

// Expected texts carry no padding, so an input of "AQ==" that comes back as "AQ" shows the bytes
// were decoded and encoded again, not copied through as text.
std::string b64(const std::vector<std::uint8_t>& b) { return base64::encode_url(b); }

// Security-key descriptors are written as objects, unlike the plain id strings of the platform's
// allow list, so an expected text also shows which kind of list the request filled.
Json keys(const std::vector<framework::SecurityKeyDescriptor>& list) {
  Json out = Json::array();
  for (const auto& d : list) {
    Json t = Json::array();
    // Usb and Nfc are tested by name and whatever else comes falls to "ble", so a new transport
    // would be printed as "ble" until it gets an arm here. Order and repeats are kept: the table
    // expects ["nfc","usb","ble","nfc"] back unchanged.
    for (auto x : d.transports) t.push_back(x == framework::Transport::Usb ? "usb" : x == framework::Transport::Nfc ? "nfc" : "ble");
    // An empty transport list prints as the word "all" instead of []. The table expects it when
    // transports are left out, when they hold just "internal" and "hybrid", and when they are the
    // bare string "usb" instead of an array.
    out.push_back({{"id", b64(d.id)}, {"transports", d.transports.empty() ? Json("all") : t}});
  }
  return out;
}

// The members that are set, by short names.
Json describe(const AuthenticatorRequest& r) {
  using framework::CeremonyKind;
  using framework::ResidentKey;
  // These four members are written for every request, whatever its kind. The expected texts list
  // members alphabetically, not in the order they are set here, so a new member has to be placed
  // by its name in each affected row.
  Json j = {{"provider", r.provider == framework::CredentialProvider::Platform ? "platform" : "security-key"},
            {"kind", r.kind == CeremonyKind::Assertion ? "get" : "create"},
            {"rp", r.rp_id},
            {"challenge", b64(r.challenge)}};
  // The guard keeps "user" out of assertions, where the table expects none. An empty id still
  // prints as "", so a registration with "id":"" can be told from one refused for a missing id.
  if (r.kind == CeremonyKind::Registration) j["user"] = {{"name", r.user_name}, {"id", b64(r.user_id)}};
  // A platform registration shows a display name only if the options gave one, while a
  // security-key registration falls back to the user's name: name "n" without displayName gives
  // "display":"n". On an assertion this line would create a "user" object of its own, so a stray
  // display name would fail the comparison.
  if (r.display_name) j["user"]["display"] = *r.display_name;
  // Unset prints nothing, which is what "discouraged" gives. Options that do not mention
  // verification, or spell it in an unknown way such as "Required", are expected to print
  // "preferred".
  if (r.user_verification)
    j["uv"] = *r.user_verification == framework::UserVerification::Required ? "required" : "preferred";
  // An empty list is left out, so options whose descriptors were all dropped look the same as
  // options that had none.
  if (!r.allowed.empty()) {
    j["allowed"] = Json::array();
    for (const auto& id : r.allowed) j["allowed"].push_back(b64(id));
  }
  // This uses the same name as the platform list above and replaces it if both are filled. Plain
  // strings in the expected text therefore come from `allowed`, and objects with transports from
  // `allowed_keys`.
  if (!r.allowed_keys.empty()) j["allowed"] = keys(r.allowed_keys);
  if (!r.excluded.empty()) j["excluded"] = keys(r.excluded);
  // Platform registrations are expected without "algs" even when the options name -8. For a
  // security key, entries whose alg is a string, a fraction, absent or too large for a signed
  // 64-bit number are dropped, and an absent or empty list gives [-7].
  if (!r.algorithms.empty()) j["algs"] = r.algorithms;
  // The rows that expect "rk" are security-key registrations. There residentKey beats
  // requireResidentKey ("discouraged" with true stays "discouraged"), requireResidentKey counts
  // when it stands alone as true, and the string "yes" leaves "discouraged".
  if (r.resident_key)
    j["rk"] = *r.resident_key == ResidentKey::Required ? "required" : *r.resident_key == ResidentKey::Preferred ? "preferred" : "discouraged";
  // Three states are told apart: no PRF request prints nothing, a request without salts prints
  // "check", and one with salts prints them. A platform registration with an unusable first salt
  // falls back to "check", while an assertion drops PRF altogether. The security-key assertion in
  // the table has a usable salt and still expects no "prf".
  if (r.prf) {
    if (!r.prf->salts) {
      j["prf"] = "check";
    } else {
      j["prf"] = {{"first", b64(r.prf->salts->first)}};
      // The second salt is optional by itself: with first "AQ" and the undecodable second "A",
      // just the first is expected.
      if (r.prf->salts->second) j["prf"]["second"] = b64(*r.prf->salts->second);
    }
  }
  return j;
}

// Runs the two steps a caller takes, parsing and then building, and turns whichever result comes
// out into text. A refusal from either step ends the run with the error's own JSON, so one string
// comparison covers requests and errors alike.
std::string outcome(Kind kind, const char* options) {
  auto parsed = parse_options(options);
  if (!parsed) return parsed.error().to_json().dump();
  auto built = request_for(kind, *parsed);
  if (!built) return built.error().to_json().dump();
  return describe(*built).dump();
}

// Short names keep the table rows readable. This Kind is what request_for takes, and is a
// different type from the framework's CeremonyKind that describe reads back.
constexpr Kind Get = Kind::Get, Create = Kind::Create;

// The base64url rows turn on single bits. "AQ" is 000000 010000: one byte of value 1 and four
// spare zero bits. "AR" ends in 010001, so its spare bits are not zero and it is refused. "AQID"
// is the three bytes 1, 2, 3, and the empty string is a valid challenge of no bytes.
TEST(PasskeyRequest, OptionsToRequests) {
  struct Case {
    // The kind comes from the test and not from the options. It also decides where the relying
    // party is looked up: the Get rows give "rpId", the Create rows "rp":{"id":...}.
    Kind kind;
    const char* options;
    // Holds either the account of the request or the error's JSON. Where several members are bad,
    // the row fixes which one is reported: a missing challenge comes before an empty user, and a
    // user that is the string "n" is reported for its name, not its id.
    const char* request;
  } cases[] = {
      // the plain forms; padding is tolerated, "discouraged" leaves the system's default
      {Get, R"({"rpId":"r","challenge":"AQID"})", R"({"challenge":"AQID","kind":"get","provider":"platform","rp":"r","uv":"preferred"})"},
      {Get, R"({"rpId":"r","challenge":"AQ==","userVerification":"discouraged"})",
       R"({"challenge":"AQ","kind":"get","provider":"platform","rp":"r"})"},
      {Get, R"({"rpId":"r","challenge":""})", R"({"challenge":"","kind":"get","provider":"platform","rp":"r","uv":"preferred"})"},
      {Get, R"({"rpId":"r","challenge":"AR"})", R"({"name":"TypeError","message":"challenge is not base64url"})"},
      {Get, R"({"rpId":"r","challenge":5})", R"({"name":"TypeError","message":"challenge is missing"})"},
      {Get, R"({"rpId":"r","challenge":"A+"})", R"({"name":"TypeError","message":"challenge is not base64url"})"},
      // letter case matters; the top-level member wins over authenticatorSelection's
      {Get, R"({"rpId":"r","challenge":"","userVerification":"Required"})",
       R"({"challenge":"","kind":"get","provider":"platform","rp":"r","uv":"preferred"})"},
      {Get, R"({"rpId":"r","challenge":"","authenticatorSelection":{"userVerification":"required"}})",
       R"({"challenge":"","kind":"get","provider":"platform","rp":"r","uv":"required"})"},
      {Get, R"({"rpId":"r","challenge":"","userVerification":"preferred","authenticatorSelection":{"userVerification":"required"}})",
       R"({"challenge":"","kind":"get","provider":"platform","rp":"r","uv":"preferred"})"},
      // bad descriptors are dropped; none left means any credential
      {Get, R"({"rpId":"r","challenge":"","allowCredentials":[{"id":"AQ"},{"id":"A"},{"id":7},{},"AQ",{"id":"Ag=="}]})",
       R"({"allowed":["AQ","Ag"],"challenge":"","kind":"get","provider":"platform","rp":"r","uv":"preferred"})"},
      {Get, R"({"rpId":"r","challenge":"","allowCredentials":[{"id":"A"},{"id":null}]})",
       R"({"challenge":"","kind":"get","provider":"platform","rp":"r","uv":"preferred"})"},
      // PRF on assertions: salts only when the first one is usable
      {Get, R"({"rpId":"r","challenge":"","extensions":{"prf":{"eval":{"first":"AQ","second":"Ag"}}}})",
       R"({"challenge":"","kind":"get","prf":{"first":"AQ","second":"Ag"},"provider":"platform","rp":"r","uv":"preferred"})"},
      {Get, R"({"rpId":"r","challenge":"","extensions":{"prf":{"eval":{"first":"AQ","second":"A"}}}})",
       R"({"challenge":"","kind":"get","prf":{"first":"AQ"},"provider":"platform","rp":"r","uv":"preferred"})"},
      {Get, R"({"rpId":"r","challenge":"","extensions":{"prf":{"eval":{"first":"A","second":"AQ"}}}})",
       R"({"challenge":"","kind":"get","provider":"platform","rp":"r","uv":"preferred"})"},
      {Get, R"({"rpId":"r","challenge":"","extensions":{"prf":{}}})",
       R"({"challenge":"","kind":"get","provider":"platform","rp":"r","uv":"preferred"})"},
      // platform registrations
      {Create, R"({"rp":{"id":"r"},"challenge":"AQ","user":{"name":"n","id":"dQ","displayName":"N"},"pubKeyCredParams":[{"alg":-8}],"excludeCredentials":[{"id":"AQ"}],"authenticatorSelection":{"residentKey":"required"}})",
       R"({"challenge":"AQ","excluded":[{"id":"AQ","transports":"all"}],"kind":"create","provider":"platform","rp":"r","user":{"display":"N","id":"dQ","name":"n"},"uv":"preferred"})"},
      {Create, R"({"rp":{"id":"r"},"challenge":"","user":{"name":"n","id":""},"extensions":{"prf":{}}})",
       R"({"challenge":"","kind":"create","prf":"check","provider":"platform","rp":"r","user":{"id":"","name":"n"},"uv":"preferred"})"},
      {Create, R"({"rp":{"id":"r"},"challenge":"","user":{"name":"n","id":""},"extensions":{"prf":null}})",
       R"({"challenge":"","kind":"create","prf":"check","provider":"platform","rp":"r","user":{"id":"","name":"n"},"uv":"preferred"})"},
      {Create, R"({"rp":{"id":"r"},"challenge":"","user":{"name":"n","id":""},"extensions":{"prf":{"eval":{"first":"AQ"}}}})",
       R"({"challenge":"","kind":"create","prf":{"first":"AQ"},"provider":"platform","rp":"r","user":{"id":"","name":"n"},"uv":"preferred"})"},
      {Create, R"({"rp":{"id":"r"},"challenge":"","user":{"name":"n","id":""},"extensions":{"prf":{"eval":{"first":"A"}}}})",
       R"({"challenge":"","kind":"create","prf":"check","provider":"platform","rp":"r","user":{"id":"","name":"n"},"uv":"preferred"})"},
      {Create, R"({"rp":{"id":"r"},"challenge":""})", R"({"name":"TypeError","message":"user is missing"})"},
      {Create, R"({"rp":{"id":"r"},"challenge":"","user":"n"})", R"({"name":"TypeError","message":"user.name is missing"})"},
      {Create, R"({"rp":{"id":"r"},"challenge":"","user":{"name":1,"id":""}})", R"({"name":"TypeError","message":"user.name is missing"})"},
      {Create, R"({"rp":{"id":"r"},"challenge":"","user":{"name":"n"}})", R"({"name":"TypeError","message":"id is missing"})"},
      {Create, R"({"rp":{"id":"r"},"challenge":"","user":{"name":"n","id":"*"}})", R"({"name":"TypeError","message":"id is not base64url"})"},
      {Create, R"({"rp":{"id":"r"},"user":{}})", R"({"name":"TypeError","message":"challenge is missing"})"},
      // the first understood hint chooses the provider
      {Get, R"({"rpId":"r","challenge":"","hints":["hybrid","security-key"]})",
       R"({"challenge":"","kind":"get","provider":"platform","rp":"r","uv":"preferred"})"},
      {Get, R"({"rpId":"r","challenge":"","hints":["other",3,"security-key","client-device"],"allowCredentials":[{"id":"AQ","transports":["internal","hybrid"]},{"id":"Ag","transports":["nfc","usb","ble","nfc"]},{"id":"Aw","transports":"usb"}],"extensions":{"prf":{"eval":{"first":"AQ"}}}})",
       R"({"allowed":[{"id":"AQ","transports":"all"},{"id":"Ag","transports":["nfc","usb","ble","nfc"]},{"id":"Aw","transports":"all"}],"challenge":"","kind":"get","provider":"security-key","rp":"r","uv":"preferred"})"},
      // security-key registrations
      {Create, R"({"rp":{"id":"r"},"challenge":"","user":{"name":"n","id":""},"hints":["security-key"]})",
       R"({"algs":[-7],"challenge":"","kind":"create","provider":"security-key","rk":"discouraged","rp":"r","user":{"display":"n","id":"","name":"n"},"uv":"preferred"})"},
      {Create, R"({"rp":{"id":"r"},"challenge":"","user":{"name":"n","id":"","displayName":"N"},"hints":["security-key"],"pubKeyCredParams":[{"alg":-8},{"alg":"-7"},{"alg":1.5},{"alg":18446744073709551615},{}],"excludeCredentials":[{"id":"AQ","transports":["ble"]}],"authenticatorSelection":{"residentKey":"discouraged","requireResidentKey":true}})",
       R"({"algs":[-8],"challenge":"","excluded":[{"id":"AQ","transports":["ble"]}],"kind":"create","provider":"security-key","rk":"discouraged","rp":"r","user":{"display":"N","id":"","name":"n"},"uv":"preferred"})"},
      {Create, R"({"rp":{"id":"r"},"challenge":"","user":{"name":"n","id":""},"hints":["security-key"],"pubKeyCredParams":[],"authenticatorSelection":{"requireResidentKey":true}})",
       R"({"algs":[-7],"challenge":"","kind":"create","provider":"security-key","rk":"required","rp":"r","user":{"display":"n","id":"","name":"n"},"uv":"preferred"})"},
      {Create, R"({"rp":{"id":"r"},"challenge":"","user":{"name":"n","id":""},"hints":["security-key"],"authenticatorSelection":{"residentKey":"preferred","userVerification":"discouraged"}})",
       R"({"algs":[-7],"challenge":"","kind":"create","provider":"security-key","rk":"preferred","rp":"r","user":{"display":"n","id":"","name":"n"}})"},
      {Create, R"({"rp":{"id":"r"},"challenge":"","user":{"name":"n","id":""},"hints":["security-key"],"authenticatorSelection":{"requireResidentKey":"yes"}})",
       R"({"algs":[-7],"challenge":"","kind":"create","provider":"security-key","rk":"discouraged","rp":"r","user":{"display":"n","id":"","name":"n"},"uv":"preferred"})"},
  };
  // The whole text is compared, so a member that should not be there fails a row just as a missing
  // one does. The options are printed because they are what identifies the row.
  for (const auto& c : cases) EXPECT_EQ(outcome(c.kind, c.options), c.request) << c.options;
}

// An empty text, an unclosed object, a trailing comma and a cut-off literal all have to give the
// same fixed message, with no detail from the JSON parser in it.
TEST(PasskeyRequest, OptionsThatAreNotJson) {
  for (const char* text : {"", "{", "[1,]", "nul"})
    EXPECT_EQ(parse_options(text).error(), passkey::PasskeyError("TypeError", "the options are not JSON")) << text;
}

}  // namespace
}  // namespace morva::passkey_request
