/*
 * Carries the page's login between the cloud binding and the session files on disk. Persisting
 * copies the binding's cookies, its origin and the page's token into one record. Restoring reads
 * that record, binds the cloud service first if nothing is bound yet, and puts the cookies back
 * only when the record fits the binding. Clearing either marks the record as a pending logout,
 * which the next restore reports, or removes the files and swaps in a new client. The commands do
 * their file work through spawn_blocking, so the coroutine waits without holding its thread.
 */
#include "shell/session_store.h"

#include <utility>

#include <openssl/crypto.h>

#include "base/log.h"
#include "cloud/app_service.h"
#include "cloud/cache.h"
#include "cloud/ws_bridge.h"
#include "framework/args.h"
#include "identity/identity_http.h"

namespace morva::session_store {

namespace {

namespace args = framework::args;
using app_service::MorvaAppService;
using session_file::SessionFile;
using session_file::SessionFiles;
using session_file::StoredSession;

constexpr std::string_view kNoBinding = "Cloud mode not initialized";

void session_line(std::string_view message) { base::diag("[session]", message); }

}  // namespace

OrderedJson Restore::to_json() const {
  OrderedJson j = OrderedJson::object();
  j["status"] = status == Status::Ok ? "ok" : status == Status::Pending ? "pending" : "none";
  // Ok and Pending carry the token even when it is empty, so a page that sees either status can
  // rely on the key being there.
  if (status != Status::None) j["token"] = token;
  return j;
}

// A binding without a cookie header gives an empty cookie string. Such a record can still be
// written, but restore_with answers None for it.
StoredSession session_to_persist(const cloud_mode::CloudMode& cloud, std::string_view jwt) {
  return StoredSession(cloud.cookie_header().value_or(""), std::string(jwt), cloud.base().origin());
}

Restore restore_with(const cloud_mode::CloudMode& cloud, const StoredSession& stored) {
  if (stored.cookie.empty()) {
    session_line("restore: stored cookie empty \u2192 showing login");
    return {};
  }
  const std::string origin = cloud.base().origin();
  // Exact text comparison. A record that names no origin skips it, and its cookies go to whatever
  // the binding points at. The jar is touched only after this check, so a refused record leaves it
  // unchanged.
  if (!stored.api_url.empty() && stored.api_url != origin) {
    session_line("restore: stored session is for " + stored.api_url + " but the client points at " + origin +
                 " \u2192 not loaded");
    return {};
  }
  cookie_jar::add_pairs(cloud.jar(), cloud.base(), stored.cookie);
  // Cookies are loaded in both cases; a pending logout changes only the status. With
  // logout_pending true and jwt "t" the answer is Pending with "t", which leaves the page what it
  // needs to finish the logout.
  return {stored.logout_pending ? Restore::Status::Pending : Restore::Status::Ok, stored.jwt};
}

task::asio::awaitable<void> persist_session(framework::App& app, framework::InvokeRequest call,
                                                 framework::Responder r) {
  auto jwt = args::required<std::string>(call, "jwt");
  if (!jwt) co_return r.reject(jwt.error());
  auto service = app.state<MorvaAppService>();
  if (!service) co_return r.reject(service.error());
  auto cloud = (*service)->binding();
  if (!cloud) co_return r.reject(OrderedJson(kNoBinding));
  // Works on the binding fetched above, so cookies and origin come from the same client even if
  // the service is rebound before this runs.
  auto work = [&app, cloud, jwt = std::move(*jwt)]() mutable -> Result<> {
    auto file = SessionFile::open_named(app, session_file::kSessionName);
    Result<> written;
    if (!file) {
      // A failed open is kept in `written` instead of returned at once, so that both paths reach
      // the wipe below.
      written = std::unexpected(std::move(file.error()));
    } else {
      written = file->write(session_to_persist(*cloud, jwt));
    }
    // Wipes this lambda's copy of the token. Unlike a plain memset on a dying string, this call is
    // not optimized away.
    OPENSSL_cleanse(jwt.data(), jwt.size());
    return written;
  };
  auto written = co_await app.runtime().spawn_blocking(std::move(work));
  if (!written) co_return r.reject(OrderedJson(written.error().text));
  r.resolve(nullptr);
}

task::asio::awaitable<void> restore_session(framework::App& app, framework::InvokeRequest,
                                                 framework::Responder r) {
  auto service = app.state<MorvaAppService>();
  if (!service) co_return r.reject(service.error());
  auto identity = app.state<identity_http::IdentityState>();
  if (!identity) co_return r.reject(identity.error());

  // A file that cannot be opened and one that cannot be read both end as nullopt, which the page
  // sees as status "none" and not as a rejection.
  auto read = [&app]() -> std::optional<StoredSession> {
    auto file = SessionFile::open_named(app, session_file::kSessionName);
    if (!file) return std::nullopt;
    return file->read();
  };
  auto stored = co_await app.runtime().spawn_blocking(std::move(read));
  if (!stored) {
    session_line("restore: no session file (or undecryptable) \u2192 showing login");
    co_return r.resolve(Restore{}.to_json());
  }

  // Binds only when nothing is bound. An existing binding stays even if the record names another
  // origin, and restore_with then answers None. A record without an origin leaves the config at
  // its defaults.
  if (!(*service)->binding()) {
    app_service::ModeConfig config;
    if (!stored->api_url.empty()) config.api_url = stored->api_url;
    // Queued with the page's own switches; building a client blocks, so not on a network thread.
    auto one_at_a_time = co_await (*service)->page_switches.lock();
    auto work = [service = *service, config = std::move(config)] {
      return service->set_mode(app_service::AppMode::Cloud, config);
    };
    auto switched = co_await app.runtime().spawn_blocking(std::move(work));
    if (!switched) co_return r.reject(OrderedJson(switched.error().text));
  }
  // Fetched again because set_mode may just have created it; restore_with needs the client that is
  // current now.
  auto cloud = (*service)->binding();
  if (!cloud) co_return r.reject(OrderedJson(kNoBinding));

  (void)co_await identity_http::restored_client(app, **identity);
  r.resolve(restore_with(*cloud, *stored).to_json());
}

task::asio::awaitable<void> clear_session(framework::App& app, framework::InvokeRequest call,
                                               framework::Responder r) {
  auto pending = args::optional<bool>(call, "pending");
  if (!pending) co_return r.reject(pending.error());
  auto service = app.state<MorvaAppService>();
  if (!service) co_return r.reject(service.error());
  auto identity = app.state<identity_http::IdentityState>();
  if (!identity) co_return r.reject(identity.error());
  std::shared_ptr<cache::Cache> cache;
  // The cache is optional: without it the logout goes on and just skips the clearing.
  if (auto found = app.state<cache::Cache>()) cache = *found;

  auto work = [&app, service = *service, identity = *identity, cache,
               pending = pending->value_or(false)]() -> Result<> {
    // Opened before anything is torn down, so a failure here leaves the socket, the cache and the
    // files as they were.
    auto files = MORVA_TRY(SessionFiles::open(app));
    ws_bridge::close(*service->ws);
    if (cache) cache->clear_all();

    if (pending) {
      // Pending keeps the record and only raises its flag. The separate marker is written even
      // when no session could be read, but not when rewriting the record failed.
      if (auto stored = files.session.read()) {
        stored->logout_pending = true;
        if (auto written = files.session.write(*stored); !written) return written;
      }
      const std::byte one[] = {std::byte{'1'}};
      return files.logout_pending.write_bytes(one);
    }

    // From deleting the identity file to swapping the client, no reseal can write it back.
    std::lock_guard file_lock(identity->session_file);
    (void)files.session.remove();
    (void)files.identity.remove();
    (void)files.logout_pending.remove();
    // The new client takes the old one's base address, clock and options, so the page stays bound
    // to the same place after logging out. With no binding there is nothing to replace.
    if (auto cloud = service->binding()) {
      const auto& settings = service->binding_settings();
      service->replace_binding(
          MORVA_TRY(cloud_mode::CloudMode::create(cloud->base().href(), *settings.clock, settings.client_options)));
    }
    // Still under file_lock, which lasts until this lambda returns.
    return identity_http::forget(*identity);
  };
  auto cleared = co_await app.runtime().spawn_blocking(std::move(work));
  if (!cleared) co_return r.reject(OrderedJson(cleared.error().text));
  r.resolve(nullptr);
}

}  // namespace morva::session_store
