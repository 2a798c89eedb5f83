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

constexpr bool shorter_or_before(std::string_view a, std::string_view b) {
  return a.size() != b.size() ? a.size() < b.size() : a < b;
}

// Sorted by length, then bytes: a lookup compares only names of the call's length.
constexpr auto kTable = [] {
  std::array table{
      Command{"leave_app", leave_app, nullptr},
      Command{"share_kit", nullptr, share_sheet::share_kit_command},
      Command{"open_doc_window", doc_window::open_doc_window_command, nullptr},
      Command{"reveal_file", downloads::reveal_file_command, nullptr},
      Command{"save_file", nullptr, downloads::save_file_command},
      Command{"set_unread_badge", desktop_alerts::set_unread_badge_command, nullptr},
      Command{"request_attention", desktop_alerts::request_attention_command, nullptr},
      Command{"request_attention_clear", desktop_alerts::request_attention_clear_command, nullptr},
      Command{"show_toast", desktop_alerts::show_toast_command, nullptr},
      Command{"window_focused", desktop_alerts::window_focused_command, nullptr},
      Command{"take_pending_route", deep_link::take_pending_route_command, nullptr},
      Command{"web_bundle_status", web_bundle::status_command, nullptr},
      Command{"web_bundle_booted", web_bundle::booted_command, nullptr},
      Command{"web_bundle_check_now", nullptr, web_bundle::check_now_command},
      Command{"web_bundle_apply", nullptr, web_bundle::apply_command},
      Command{"shell_update_status", shell_update::status_command, nullptr},
      Command{"shell_update_apply", shell_update::apply_command, nullptr},
      Command{"set_mode", nullptr, cloud::set_mode},
      Command{"get_current_mode", nullptr, cloud::get_current_mode},
      Command{"cloud_api_bytes", nullptr, cloud::cloud_api_bytes},
      Command{"identity_forget", nullptr, identity_http::identity_forget},
      Command{"clear_session", nullptr, session_store::clear_session},
      Command{"restore_session", nullptr, session_store::restore_session},
      Command{"persist_session", nullptr, session_store::persist_session},
      Command{"push_register", nullptr, push::push_register},
      Command{"push_unregister", nullptr, push::push_unregister},
      Command{"push_set_tags", nullptr, push::push_set_tags},
      Command{"push_clear_previews", nullptr, push::push_clear_previews},
      Command{"push_take_launch_target", nullptr, push::push_take_launch_target},
      Command{"start_ws", nullptr, ws_bridge::start_ws_command},
      Command{"ws_send", ws_bridge::ws_send_command},
      Command{"stop_ws", nullptr, ws_bridge::stop_ws_command},
      Command{"identity_sign_in_prepare", nullptr, native_signin::identity_sign_in_prepare},
      Command{"identity_sign_in_start", nullptr, native_signin::identity_sign_in_start},
      Command{"identity_sign_in_finish", nullptr, native_signin::identity_sign_in_finish},
      Command{"dk_ensure", nullptr, device_keys::ensure_command},
      Command{"dk_destroy", nullptr, device_keys::destroy_command},
      Command{"dk_reset_wrapping_key", nullptr, device_keys::destroy_command},
      Command{"dk_wrap", nullptr, device_keys::wrap_command},
      Command{"dk_unwrap", nullptr, device_keys::unwrap_command},
      Command{"dk_store_get", nullptr, device_keys::store_get_command},
      Command{"dk_store_put", nullptr, device_keys::store_put_command},
      Command{"dk_store_delete", nullptr, device_keys::store_delete_command},
      Command{"dk_passkey_prf", nullptr, passkey_prf::prf_command},
      Command{"dk_passkey_prf_supported", nullptr, passkey_prf::supported_command},
      Command{"passkey_get", nullptr, passkey::get_command},
      Command{"passkey_create", nullptr, passkey::create_command},
      Command{"passkey_inapp_supported", passkey::inapp_supported_command, nullptr},
  };
  std::ranges::sort(table, [](const Command& a, const Command& b) { return shorter_or_before(a.name, b.name); });
  return table;
}();

}  // namespace

const Command* find(std::string_view name) {
  auto it = std::ranges::lower_bound(kTable, name, shorter_or_before, &Command::name);
  return it != kTable.end() && it->name == name ? &*it : nullptr;
}

std::span<const Command> all() { return kTable; }

bool handle(App& app, InvokeRequest& call, Responder& responder) {
  const Command* cmd = find(call.cmd);
  if (!cmd) return false;
  if (cmd->sync) {
    cmd->sync(app, call, responder);
  } else {
    app.runtime().spawn(cmd->async(app, std::move(call), responder));
  }
  return true;
}
}  // namespace morva::commands
