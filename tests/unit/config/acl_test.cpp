/*
 * Checks the permission manifests and the access table that decides which command keys a window
 * may call, and from which page origin. The first tests read manifest_table() directly. The middle
 * ones question one shared table, mostly through local(), which fixes the origin to the app's own
 * so that only key and window vary. The last ones build tiny tables with AccessTable::build to pin
 * down single rules. Counts and names are compared exactly, so a changed permission or grant has
 * to be followed here too.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "config/acl.h"
#include "framework/json.h"

namespace morva::acl {
namespace {

using framework::AccessTable;
using framework::GrantDef;

// These 48 names, with one allow and one deny each, account for the 96 permissions expected of
// "__app-acl__". Order does not matter, as the list is only walked. A new command must be added by
// hand to be checked.
const std::vector<std::string> kOwn = {
    "open_doc_window", "share_kit", "reveal_file", "save_file", "set_unread_badge", "request_attention",
    "request_attention_clear", "show_toast", "window_focused", "take_pending_route", "leave_app",
    "web_bundle_status", "web_bundle_booted", "web_bundle_check_now", "web_bundle_apply", "shell_update_status",
    "shell_update_apply", "set_mode", "get_current_mode", "cloud_api_bytes", "start_ws", "ws_send", "stop_ws",
    "push_register", "push_unregister", "push_set_tags", "push_clear_previews", "push_take_launch_target",
    "identity_sign_in_prepare", "identity_sign_in_start", "identity_sign_in_finish", "identity_forget",
    "clear_session", "restore_session", "persist_session", "dk_wrap", "dk_unwrap", "dk_ensure", "dk_destroy",
    "dk_reset_wrapping_key", "dk_store_get", "dk_store_put", "dk_store_delete", "dk_passkey_prf",
    "dk_passkey_prf_supported", "passkey_get", "passkey_create", "passkey_inapp_supported"};

// Must stay a subset of kOwn: the test loops over kOwn and looks each name up here, so a name
// found only in this set would never be tried.
const std::set<std::string> kDocOwn = {
    "cloud_api_bytes", "dk_destroy", "dk_ensure", "dk_passkey_prf", "dk_passkey_prf_supported",
    "dk_reset_wrapping_key", "dk_store_delete", "dk_store_get", "dk_store_put", "dk_unwrap", "dk_wrap",
    "get_current_mode", "passkey_create", "passkey_get", "persist_session", "restore_session", "reveal_file",
    "save_file", "ws_send"};

// The table is built on the first call and kept for the whole run. It is const, so one test cannot
// change what another sees.
const AccessTable& table() {
  static const AccessTable t = *access_table();
  return t;
}

// Passes one label for both window arguments and the app's own origin, so a false result comes
// from the key or the label and not from a foreign page.
bool local(std::string_view key, std::string_view window) {
  return table().allows(key, window, window, framework::kAppOrigin);
}

TEST(Manifests, AreTheSeventeenInByteOrderWithTheirCounts) {
  const std::vector<std::pair<std::string, std::size_t>> expected = {
      {"__app-acl__", 96}, {"core", 0},        {"core:app", 30},      {"core:event", 8},     {"core:image", 10},
      {"core:menu", 44},   {"core:path", 16},  {"core:resources", 2}, {"core:tray", 24},     {"core:webview", 36},
      {"core:window", 156}, {"deep-link", 8},  {"dialog", 10},        {"notification", 32}, {"opener", 7},
      {"updater", 8},      {"window-state", 6}};
  // The size must match before the loop, because both lists are indexed with the same i. The
  // assertion stops the test on a mismatch, where an expectation would go on and read past the
  // shorter list.
  auto manifests = manifest_table();
  ASSERT_EQ(manifests.size(), expected.size());
  std::size_t total = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(manifests[i].name, expected[i].first);
    EXPECT_EQ(manifests[i].permissions.size(), expected[i].second) << expected[i].first;
    // Only the first manifest, the app's own, has no default set. "core" has one even though it
    // lists no permissions itself.
    EXPECT_EQ(manifests[i].default_set.has_value(), i != 0) << expected[i].first;
    EXPECT_TRUE(std::ranges::is_sorted(manifests[i].permissions, {}, &framework::PermissionDef::identifier));
    total += manifests[i].permissions.size();
  }
  EXPECT_EQ(total, 493u);
}

// Identifiers are derived from the command: underscores become hyphens and the effect goes in
// front, so ws_send gives "allow-ws-send" and "deny-ws-send".
TEST(Manifests, OwnManifestHasOneAllowAndOneDenyPerCommand) {
  const auto& own = manifest_table()[0];
  for (const auto& p : own.permissions) {
    EXPECT_EQ(p.commands_allowed.size() + p.commands_denied.size(), 1u) << p.identifier;
    std::string_view cmd = p.commands_allowed.empty() ? p.commands_denied[0] : p.commands_allowed[0];
    std::string kebab(cmd);
    std::ranges::replace(kebab, '_', '-');
    EXPECT_EQ(p.identifier, (p.commands_allowed.empty() ? "deny-" : "allow-") + kebab);
  }
  auto ids = own.permissions;
  EXPECT_EQ(ids.front().identifier, "allow-clear-session");
  // "allow-" sorts before "deny-", so the 48 allows fill indexes 0 to 47 and the denies start at
  // 48.
  EXPECT_EQ(ids[47].identifier, "allow-ws-send");
  EXPECT_EQ(ids[48].identifier, "deny-clear-session");
  auto prf = std::ranges::find(ids, "allow-dk-passkey-prf", &framework::PermissionDef::identifier);
  // A name that is a prefix of another sorts first, so the shorter identifier comes directly
  // before its "-supported" neighbour.
  EXPECT_EQ((prf + 1)->identifier, "allow-dk-passkey-prf-supported");
}

TEST(Manifests, DialogAliasesAndTheOneScope) {
  // Returns a pointer into the manifest table, or null when the manifest or the identifier is
  // unknown. This needs manifest_table() to hand out the same lasting storage on every call.
  auto find = [](std::string_view manifest, std::string_view id) -> const framework::PermissionDef* {
    for (const auto& m : manifest_table())
      if (m.name == manifest)
        for (const auto& p : m.permissions)
          if (p.identifier == id) return &p;
    return nullptr;
  };
  ASSERT_TRUE(find("dialog", "allow-ask"));
  // Asking and confirming have no command of their own here: both permissions act on "message", so
  // denying confirm names the same command that allowing ask does.
  EXPECT_EQ(find("dialog", "allow-ask")->commands_allowed[0], "message");
  EXPECT_EQ(find("dialog", "deny-confirm")->commands_denied[0], "message");
  const auto* urls = find("opener", "allow-default-urls");
  ASSERT_TRUE(urls);
  EXPECT_TRUE(urls->commands_allowed.empty());
  // Both sides are parsed, so spacing and key order in the stored text do not count, but the order
  // of the four URL patterns does.
  EXPECT_EQ(Json::parse(urls->scope_allowed_json),
            Json::parse(R"([{"url":"mailto:*"},{"url":"tel:*"},{"url":"http://*"},{"url":"https://*"}])"));
  for (const auto& m : manifest_table())
    for (const auto& p : m.permissions) {
      // Compared by address, so exactly the one permission found above is exempt and a second one
      // with a scope would fail.
      if (&p != urls) {
        EXPECT_TRUE(p.scope_allowed_json.empty()) << m.name << " " << p.identifier;
      }
    }
}

TEST(AccessTable, HoldsTheResolvedGrants) {
  EXPECT_EQ(table().key_count(), 147u);
  EXPECT_EQ(table().entry_count(), 261u);
  // 146 and 113 add up to more than the 147 keys because many keys serve both kinds of window. One
  // key main lacks is plugin:window|close, tested below.
  EXPECT_EQ(table().keys_for("main").size(), 146u);
  EXPECT_EQ(table().keys_for("doc-docs-1").size(), 113u);
}

TEST(AccessTable, MainMayCallAllOwnCommandsDocumentWindowsTheirNineteen) {
  for (const auto& cmd : kOwn) {
    EXPECT_TRUE(local(cmd, "main")) << cmd;
    // Equality with the set lookup tests both directions: a document window must get the nineteen
    // listed commands and be refused the other 29.
    EXPECT_EQ(local(cmd, "doc-sheets-7"), kDocOwn.contains(cmd)) << cmd;
  }
}

TEST(AccessTable, FrameworkCommandsPerWindow) {
  struct Case {
    const char* key;
    bool main, doc;
  };
  const Case cases[] = {
      {"plugin:window|close", false, true},
      {"plugin:window|start_dragging", true, true},
      {"plugin:window|internal_toggle_maximize", true, true},
      {"plugin:window|set_title", false, false},
      {"plugin:event|listen", true, true},
      {"plugin:app|version", true, true},
      {"plugin:deep-link|get_current", true, false},
      {"plugin:notification|notify", true, false},
      {"plugin:notification|permission_state", true, false},
      {"plugin:notification|show", false, false},
      {"plugin:dialog|save", false, false},
      {"plugin:dialog|message", false, false},
      {"plugin:opener|open_url", false, false},
      {"plugin:updater|check", false, false},
      {"plugin:window-state|save_window_state", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(local(c.key, "main"), c.main) << c.key;
    EXPECT_EQ(local(c.key, "doc-books-1"), c.doc) << c.key;
  }
}

TEST(AccessTable, WindowLabelsMatchWholeAndCaseSensitively) {
  struct Case {
    const char* window;
    bool may_call;
  };
  // ws_send is granted to main and to document windows, so each refusal here is due to the label.
  // "doc-" passes with nothing after the hyphen and "doc-x/y" passes across a slash, while "main1"
  // shows that a matching beginning is not enough for main.
  for (const auto& c : {Case{"doc-", true}, Case{"doc-x/y", true}, Case{"doc-docs-abc", true}, Case{"main1", false},
                        Case{"Doc-x", false}, Case{"Main", false}, Case{"doc", false}, Case{"", false}})
    EXPECT_EQ(local("ws_send", c.window), c.may_call) << c.window;
}

TEST(AccessTable, RemotePagesCallNothing) {
  // Both keys are open to main from the app's own origin, so the origin alone causes the refusal.
  // The list includes near misses: another scheme, a longer host, a capital letter and an added
  // port.
  for (const char* origin : {"https://drov.example", "http://app.localhost", "null", "", "app://localhost.evil",
                             "App://localhost", "app://localhost:1"}) {
    EXPECT_FALSE(table().allows("leave_app", "main", "main", origin)) << origin;
    EXPECT_FALSE(table().allows("plugin:event|listen", "main", "main", origin)) << origin;
  }
}

TEST(AccessTable, KeysCompareExactly) {
  for (const char* key : {"Cloud_api_bytes", "cloud_api_bytes ", " cloud_api_bytes", "CLOUD_API_BYTES", "plugin:Event|listen",
                          "plugin:event|listen ", "plugin:event"})
    EXPECT_FALSE(local(key, "main")) << key;
}

TEST(AccessTable, ADenyBeatsAnyAllow) {
  constexpr std::string_view all[] = {"*"};
  constexpr std::string_view main[] = {"main"};
  // "a" is allowed twice, for every window and again for main by name, yet the single deny for
  // main wins. The deny reaches no further: doc-1 keeps "a" and main keeps "b".
  const GrantDef allowed[] = {{"a", all}, {"b", all}, {"a", main}};
  const GrantDef denied[] = {{"a", main}};
  auto t = AccessTable::build(allowed, denied, true);
  ASSERT_TRUE(t);
  EXPECT_FALSE(t->allows("a", "main", "main", framework::kAppOrigin));
  EXPECT_TRUE(t->allows("a", "doc-1", "doc-1", framework::kAppOrigin));
  EXPECT_TRUE(t->allows("b", "main", "main", framework::kAppOrigin));
}

TEST(AccessTable, AWindowPatternThatDoesNotCompileFailsTheBuild) {
  // The bracket is never closed, so this is not a valid pattern. The build must return an error
  // that quotes the pattern, not drop the grant and carry on.
  constexpr std::string_view bad[] = {"doc-[*"};
  const GrantDef allowed[] = {{"a", bad}};
  auto t = AccessTable::build(allowed, {}, true);
  ASSERT_FALSE(t);
  EXPECT_NE(t.error().text.find("doc-[*"), std::string::npos);
}

}  // namespace
}  // namespace morva::acl
