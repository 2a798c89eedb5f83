#pragma once
// The page's API session across restarts: "persist_session", "restore_session" and
// "clear_session", over the sealed "session.json" and the cloud bridge's binding.

#include <string>
#include <string_view>

#include "cloud/cloud_mode.h"
#include "framework/app.h"
#include "framework/json.h"
#include "identity/session_file.h"

namespace morva::session_store {

// The answer of "restore_session".
struct Restore {
  enum class Status { Ok, Pending, None };
  Status status = Status::None;
  std::string token;  // Ok and Pending

  // {"status":"ok"|"pending","token":…} or {"status":"none"}.
  OrderedJson to_json() const;
  bool operator==(const Restore&) const = default;
};

// The binding's cookies, the page's token and the binding's origin.
session_file::StoredSession session_to_persist(const cloud_mode::CloudMode& cloud, std::string_view jwt);
// Loads the stored cookies into the binding's jar when the record belongs to it (one "[session]"
// line when it does not).
Restore restore_with(const cloud_mode::CloudMode& cloud, const session_file::StoredSession& stored);

// "persist_session" {"jwt"}: null.
task::asio::awaitable<void> persist_session(framework::App& app, framework::InvokeRequest call,
                                                 framework::Responder r);
// "restore_session": a Restore.
task::asio::awaitable<void> restore_session(framework::App& app, framework::InvokeRequest call,
                                                 framework::Responder r);
// "clear_session" {"pending"?}: null.
task::asio::awaitable<void> clear_session(framework::App& app, framework::InvokeRequest call,
                                               framework::Responder r);

}  // namespace morva::session_store
