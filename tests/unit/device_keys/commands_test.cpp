// The device-key commands through the command table, on a fake keyring: argument order, the
// rejection records, and which commands may create the key.

#include <gtest/gtest.h>

#include "device_keys/key_source.h"
#include "shell/run.h"
#include "support/invoke.h"

namespace morva::device_keys {
namespace {

using framework::InvokeResponse;
using testing::invoke;
using testing::request;

// Every test gets a new fixture and so its own TestApp, whose keyring starts without entries.
// Calls go through the builder from run::make_builder(), so argument parsing and error conversion
// are tested together with the commands.
struct DeviceKeyCommands : ::testing::Test {
  testing::TestApp t{run::make_builder()};

  InvokeResponse call(std::string cmd, Json args = Json::object()) { return invoke(t, request(std::move(cmd), std::move(args))); }
  // The rejection's JSON text, or "ok: {answer}".
  std::string outcome(std::string cmd, Json args = Json::object()) {
    // Only answers that are not rejections get the "ok: " prefix, so an error record cannot be
    // mistaken for a successful answer with the same JSON.
    auto a = call(std::move(cmd), std::move(args));
    return (a.kind == InvokeResponse::Kind::Reject ? "" : "ok: ") + dump_json(a.json);
  }
};

TEST_F(DeviceKeyCommands, WrapCreatesTheKeyUnwrapNever) {
  // 39 base64url characters carry 29 bytes, the length that wrapping an empty value gives below.
  // Without a key the answer is KeyUnavailable and not a failed decryption.
  EXPECT_EQ(outcome("dk_unwrap", {{"data", std::string(39, 'A')}, {"aad", ""}}),
            R"({"name":"KeyUnavailable","message":"the wrapping key is gone; reopen the wallet with the passkey"})");
  // The failed unwrap must not have made a key: a new one could not open anything sealed before.
  EXPECT_EQ(t.keyring().size(), 0u);

  auto sealed = call("dk_wrap", {{"data", ""}, {"aad", ""}});
  ASSERT_EQ(sealed.kind, InvokeResponse::Kind::Json);
  // Sealing adds 29 bytes to the plaintext, and those are all there is for an empty value.
  EXPECT_EQ(sealed.json.get<std::string>().size(), 39u);
  EXPECT_EQ(t.keyring().label(kKeyService, kKeyAccount), "Drov device wrapping key");
  EXPECT_EQ(outcome("dk_unwrap", {{"data", sealed.json}, {"aad", ""}}), R"(ok: "")");

  // The data is "hello" and the AAD is "a". Unwrapping with "Yg", which is "b", has to fail
  // although the key and the blob are right.
  auto hello = call("dk_wrap", {{"data", "aGVsbG8"}, {"aad", "YQ"}});
  EXPECT_EQ(outcome("dk_unwrap", {{"data", hello.json}, {"aad", "YQ"}}), R"(ok: "aGVsbG8")");
  EXPECT_EQ(outcome("dk_unwrap", {{"data", hello.json}, {"aad", "Yg"}}),
            R"({"name":"OperationError","message":"the sealed value does not open under this key and AAD"})");

  // After a reset the old blob meets a new key.
  EXPECT_EQ(outcome("dk_reset_wrapping_key"), "ok: null");
  // The reset only removes the key; the next one is made by dk_ensure or dk_wrap.
  EXPECT_EQ(t.keyring().size(), 0u);
  EXPECT_EQ(outcome("dk_ensure"), "ok: null");
  EXPECT_EQ(outcome("dk_ensure"), "ok: null");
  // The second dk_ensure found the key and added no other entry.
  EXPECT_EQ(t.keyring().size(), 1u);
  // A key exists again, but not the one that sealed the blob, so the error is OperationError where
  // a missing key gives KeyUnavailable.
  EXPECT_EQ(outcome("dk_unwrap", {{"data", hello.json}, {"aad", "YQ"}}),
            R"({"name":"OperationError","message":"the sealed value does not open under this key and AAD"})");
  EXPECT_EQ(outcome("dk_destroy"), "ok: null");
  // Destroying a key that is already gone counts as success.
  EXPECT_EQ(outcome("dk_destroy"), "ok: null");
}

// Several cases have two faults, and the expected text shows which is reported first. A wrong type
// in "aad" comes before the bad Base64 in "data", and after that "data" comes before "aad" and the
// name before the value. 5592407 characters decode to 4194305 bytes, one more than 4 MiB. The
// lengths 5465, 5592409 and 5592493 leave a remainder of 1 when divided by 4, which no valid
// Base64 does, yet they are reported as too large, so size is judged before form.
TEST_F(DeviceKeyCommands, ArgumentsAreCheckedInOrder) {
  struct Case {
    const char* cmd;
    Json args;
    const char* outcome;
  } cases[] = {
      {"dk_wrap", {{"aad", ""}},
       R"("invalid args `data` for command `dk_wrap`: command dk_wrap missing required key data")"},
      {"dk_wrap", {{"data", "AA=="}, {"aad", 5}},
       R"("invalid args `aad` for command `dk_wrap`: invalid type: integer `5`, expected a string")"},
      {"dk_wrap", {{"data", "AA=="}, {"aad", "AA=="}},
       R"({"name":"InvalidInput","message":"data is not unpadded base64url"})"},
      {"dk_wrap", {{"data", ""}, {"aad", std::string(5465, 'A')}}, R"({"name":"InvalidInput","message":"aad is too large"})"},
      {"dk_unwrap", {{"data", std::string(5592493, 'A')}, {"aad", "="}},
       R"({"name":"InvalidInput","message":"data is too large"})"},
      {"dk_store_put", {{"name", ".x"}, {"value", "="}},
       R"({"name":"InvalidName","message":"a store name starts with a letter or digit"})"},
      {"dk_store_put", {{"name", "x"}, {"value", "AAAAA"}},
       R"({"name":"InvalidInput","message":"value is not unpadded base64url"})"},
      {"dk_store_put", {{"name", "x"}, {"value", std::string(5592407, 'A')}},
       R"({"name":"InvalidInput","message":"value is too large"})"},
      {"dk_store_put", {{"name", "x"}, {"value", std::string(5592409, 'A')}},
       R"({"name":"InvalidInput","message":"value is too large"})"},
      {"dk_store_get", {{"name", ""}}, R"({"name":"InvalidName","message":"a store name is 1 to 64 characters"})"},
      {"dk_store_delete", {{"name", "a/b"}},
       R"({"name":"InvalidName","message":"a store name uses only A-Z a-z 0-9 . _ -"})"},
  };
  // The arguments are cut to 80 characters because some are several megabytes long.
  for (auto& c : cases) EXPECT_EQ(outcome(c.cmd, c.args), c.outcome) << c.cmd << " " << dump_json(c.args).substr(0, 80);
  // The refused dk_wrap calls must not have created a key on their way to the error.
  EXPECT_EQ(t.keyring().size(), 0u);
}

TEST_F(DeviceKeyCommands, StoreRoundTrip) {
  // A name that was never stored gives null, which stays distinct from the stored empty value two
  // lines below.
  EXPECT_EQ(outcome("dk_store_get", {{"name", "v"}}), "ok: null");
  EXPECT_EQ(outcome("dk_store_put", {{"name", "v"}, {"value", ""}}), "ok: null");
  EXPECT_EQ(outcome("dk_store_get", {{"name", "v"}}), R"(ok: "")");
  // Replaces the earlier value. "_" and "-" are the two characters in which base64url differs from
  // plain Base64.
  EXPECT_EQ(outcome("dk_store_put", {{"name", "v"}, {"value", "_-8"}}), "ok: null");
  EXPECT_EQ(outcome("dk_store_get", {{"name", "v"}}), R"(ok: "_-8")");
  EXPECT_EQ(outcome("dk_store_delete", {{"name", "v"}}), "ok: null");
  // Deleting a name that is not there succeeds, so a repeated call does no harm.
  EXPECT_EQ(outcome("dk_store_delete", {{"name", "v"}}), "ok: null");
  EXPECT_EQ(outcome("dk_store_get", {{"name", "v"}}), "ok: null");
}

TEST_F(DeviceKeyCommands, KeyringFailuresCarryTheirCode) {
  // The failure stays in force for all the calls below.
  t.keyring().fail_with(framework::KeyringError{"secret-error", 2, "Cannot get secret of a locked object"});
  // The raw string has the delimiter j because the text contains a closing parenthesis followed by
  // a quote, which would end a plain one.
  const char* denied =
      R"j({"name":"KeyUnavailable","message":"keychain_denied: Keychain read: Cannot get secret of a locked object (secret-error 2)","code":"keychain_denied"})j";
  // The three commands that use the key fail while reading it, so they share one message;
  // dk_destroy fails while deleting. A keyring that refuses access is not treated as one without a
  // key, or dk_ensure and dk_wrap would go on to make a new one.
  EXPECT_EQ(outcome("dk_ensure"), denied);
  EXPECT_EQ(outcome("dk_wrap", {{"data", ""}, {"aad", ""}}), denied);
  EXPECT_EQ(outcome("dk_unwrap", {{"data", ""}, {"aad", ""}}), denied);
  EXPECT_EQ(outcome("dk_destroy"),
            R"j({"name":"KeyUnavailable","message":"keychain_denied: Keychain delete: Cannot get secret of a locked object (secret-error 2)","code":"keychain_denied"})j");
}

TEST_F(DeviceKeyCommands, NoDataDirectoryIsAnUnknownError) {
  // getenv returns null for an unset variable, so HOME is checked before it is made into a string.
  const std::string saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  const std::string saved_xdg = std::getenv("XDG_CONFIG_HOME");
  ::unsetenv("HOME");
  ::unsetenv("XDG_CONFIG_HOME");
  // Both calls run while the variables are unset. Their results are compared only after the
  // environment, which the whole test process shares, has been put back.
  auto got = outcome("dk_store_get", {{"name", "v"}});
  auto bad_name = outcome("dk_store_delete", {{"name", ".v"}});
  ::setenv("XDG_CONFIG_HOME", saved_xdg.c_str(), 1);
  // A HOME that was unset before stays unset and does not become an empty string.
  if (!saved_home.empty()) ::setenv("HOME", saved_home.c_str(), 1);
  EXPECT_EQ(got,
            R"({"name":"UnknownError","message":"unable to resolve the application data directory: neither XDG_CONFIG_HOME nor HOME is set"})");
  EXPECT_EQ(bad_name, got);  // the folder is resolved before the name is looked at
}

}  // namespace
}  // namespace morva::device_keys
