/*
 * Maps the names the page calls to the C++ functions that carry them out. The rows name functions
 * of the shell, cloud, identity, key and bundle modules; the one body written here answers at once
 * with null. The table is built and sorted during compilation, so it needs no registration step at
 * start-up and no lock, and nothing changes it afterwards. A call is looked up by name through
 * find, while the builder receives the same rows as a span, so both work from one list.
 */
#include "shell/commands.h"

#include <algorithm>
#include <array>

#include "cloud/commands.h"
#include "cloud/push.h"
#include "cloud/ws_bridge.h"
#include "device_keys/commands.h"
#include "device_keys/passkey_prf.h"
#include "framework/args.h"
#include "identity/identity_http.h"
#include "identity/native_signin.h"
#include "shell/session_store.h"
#include "passkey/passkey.h"
#include "shell/deep_link.h"
#include "shell/desktop_alerts.h"
#include "shell/doc_window.h"
#include "shell/downloads.h"
#include "shell/share_sheet.h"
#include "web_bundle/commands.h"
#include "web_bundle/shell_update.h"
#include "web_bundle/task.h"

namespace morva::commands {

namespace {

// Does nothing on this platform: the page may call it freely.
void leave_app(App&, const InvokeRequest&, const Responder& r) { r.resolve(nullptr); }

// The rows may stand in any order here, grouped by module for the reader, because sorted_commands
// puts them in the order that lookups and the builder work with. The array's length is deduced
// from the rows, so adding a command means adding one row and no count to update. The strings are
// what the page sends, so renaming one breaks its callers even though this still compiles.
// "dk_destroy" and "dk_reset_wrapping_key" run the same function.
constexpr auto kTable = framework::sorted_commands(std::array{
    Command{"leave_app", leave_app},
    Command{"share_kit", share_sheet::share_kit_command},
    Command{"open_doc_window", doc_window::open_doc_window_command},
    Command{"reveal_file", downloads::reveal_file_command},
    Command{"save_file", downloads::save_file_command},
    Command{"set_unread_badge", desktop_alerts::set_unread_badge_command},
    Command{"request_attention", desktop_alerts::request_attention_command},
    Command{"request_attention_clear", desktop_alerts::request_attention_clear_command},
    Command{"show_toast", desktop_alerts::show_toast_command},
    Command{"window_focused", desktop_alerts::window_focused_command},
    Command{"take_pending_route", deep_link::take_pending_route_command},
    Command{"web_bundle_status", web_bundle::status_command},
    Command{"web_bundle_booted", web_bundle::booted_command},
    Command{"web_bundle_check_now", web_bundle::check_now_command},
    Command{"web_bundle_apply", web_bundle::apply_command},
    Command{"shell_update_status", shell_update::status_command},
    Command{"shell_update_apply", shell_update::apply_command},
    Command{"set_mode", cloud::set_mode},
    Command{"get_current_mode", cloud::get_current_mode},
    Command{"cloud_api_bytes", cloud::cloud_api_bytes},
    Command{"identity_forget", identity_http::identity_forget},
    Command{"clear_session", session_store::clear_session},
    Command{"restore_session", session_store::restore_session},
    Command{"persist_session", session_store::persist_session},
    Command{"push_register", push::push_register},
    Command{"push_unregister", push::push_unregister},
    Command{"push_set_tags", push::push_set_tags},
    Command{"push_clear_previews", push::push_clear_previews},
    Command{"push_take_launch_target", push::push_take_launch_target},
    Command{"start_ws", ws_bridge::start_ws_command},
    Command{"ws_send", ws_bridge::ws_send_command},
    Command{"stop_ws", ws_bridge::stop_ws_command},
    Command{"identity_sign_in_prepare", native_signin::identity_sign_in_prepare},
    Command{"identity_sign_in_start", native_signin::identity_sign_in_start},
    Command{"identity_sign_in_finish", native_signin::identity_sign_in_finish},
    Command{"dk_ensure", device_keys::ensure_command},
    Command{"dk_destroy", device_keys::destroy_command},
    Command{"dk_reset_wrapping_key", device_keys::destroy_command},
    Command{"dk_wrap", device_keys::wrap_command},
    Command{"dk_unwrap", device_keys::unwrap_command},
    Command{"dk_store_get", device_keys::store_get_command},
    Command{"dk_store_put", device_keys::store_put_command},
    Command{"dk_store_delete", device_keys::store_delete_command},
    Command{"dk_passkey_prf", passkey_prf::prf_command},
    Command{"dk_passkey_prf_supported", passkey_prf::supported_command},
    Command{"passkey_get", passkey::get_command},
    Command{"passkey_create", passkey::create_command},
    Command{"passkey_inapp_supported", passkey::inapp_supported_command},
});

}  // namespace

// The pointer leads into the constant table, so a caller may keep it for the life of the process
// and must not free it. A null result means the name is not a command.
const Command* find(std::string_view name) { return framework::find_command(kTable, name); }

// Hands out a view and copies no rows; it stays valid because the table has static storage.
std::span<const Command> all() { return kTable; }

}  // namespace morva::commands
