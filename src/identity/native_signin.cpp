/*
 * Carries one sign-in from prepare through start and the browser's return to finish. prepare_with
 * makes the secrets and puts them in the prepared slot; start_with takes them out, checks the
 * service's answer and moves them to the pending slot; deliver adds the browser code there;
 * finish_body signs with a copy. The stop signal travels with the secrets, and a sign-in that is
 * replaced, refused at start, expired at its return or finished signals it to end its listener.
 * The steps depend on this order, and a newer sign-in replaces an older one in the same slot.
 */
#include "identity/native_signin.h"

#include <algorithm>
#include <array>
#include <cstdlib>

#include <openssl/crypto.h>

#include "base/ascii.h"
#include "base/base64.h"
#include "config/release_settings.h"
#include "crypto/random.h"
#include "crypto/sha256.h"
#include "framework/args.h"
#include "identity/identity_http.h"
#include "identity/loopback.h"
#include "net/url.h"

namespace morva::native_signin {

namespace args = framework::args;

namespace {

constexpr std::string_view kNotPrepared = "No sign-in was prepared. Start again.";
constexpr std::string_view kBadFlow = "Unexpected sign-in flow.";
constexpr std::string_view kBadVerificationCode = "Unexpected sign-in verification code.";
constexpr std::string_view kLinkInvalid = "The sign-in link is not valid.";
constexpr std::string_view kLinkNotOurs = "The sign-in link is not a Drov link.";

void stop(const std::shared_ptr<StopSignal>& signal) {
  if (signal) signal->signal();
}

// `bytes` as unpadded base64url in a wiping buffer; the bytes are wiped.
base::SecretBytes secret_text(std::span<std::uint8_t> bytes) {
  // 32 bytes become 43 characters (256 bits at 6 each, rounded up), the length token_shaped asks
  // for. The plain string is a passing copy, cleared with OPENSSL_cleanse because a compiler may
  // drop an ordinary clear of memory that is about to die.
  std::string text = base64::encode_url(bytes);
  base::SecretBytes secret(text);
  OPENSSL_cleanse(text.data(), text.size());
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return secret;
}

std::span<const std::uint8_t> as_u8(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A JSON number is refused, so leading zeros as in "012345" cannot be lost.
bool six_digits(const Json& j) {
  if (!j.is_string()) return false;
  const auto& s = j.get_ref<const std::string&>();
  return s.size() == 6 && std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
}

// The flow id of a well-formed answer and its handoff link, normalised.
std::expected<std::pair<std::string, std::string>, std::string_view> check_answer(
    const Json& answer, std::span<const std::string> origins) {
  const auto field = [&](const char* key) -> const Json* {
    if (!answer.is_object()) return nullptr;
    auto it = answer.find(key);
    return it == answer.end() ? nullptr : &*it;
  };
  const Json* flow = field("flow_id");
  if (!flow || !flow->is_string() || !token_shaped(flow->get_ref<const std::string&>()))
    return std::unexpected(kBadFlow);
  const Json* code = field("verification_code");
  if (!code || !six_digits(*code)) return std::unexpected(kBadVerificationCode);
  const Json* handoff = field("handoff_url");
  const std::string text = handoff && handoff->is_string() ? handoff->get<std::string>() : std::string();

  auto link = url::parse(text);
  if (!link) return std::unexpected(kLinkInvalid);
  if (std::ranges::find(origins, link->origin()) == origins.end()) return std::unexpected(kLinkNotOurs);
  if (link->opaque_path || link->path != "/auth/identity/app" || link->query || !link->username.empty() ||
      !link->password.empty() || !link->fragment)
    return std::unexpected(kLinkNotOurs);
  const auto pairs = url::parse_form_urlencoded(*link->fragment);
  // The order is fixed: flow first, then ticket, and nothing more. The flow must equal the
  // answer's flow_id, which ties the link to the sign-in stored as pending.
  if (pairs.size() != 2 || pairs[0].first != "flow" || pairs[0].second != flow->get_ref<const std::string&>() ||
      pairs[1].first != "ticket" || !token_shaped(pairs[1].second))
    return std::unexpected(kLinkNotOurs);
  return std::pair(flow->get<std::string>(), link->href());
}

// MORVA_SIGNIN_SCHEME exactly "1" picks the custom-scheme redirect.
bool custom_scheme_redirect() {
  const char* value = std::getenv("MORVA_SIGNIN_SCHEME");
  return value && std::string_view(value) == "1";
}

std::vector<std::string> handoff_origins(framework::App& app) {
  auto settings = app.state<release_settings::ReleaseSettings>();
  if (!settings) return {};
  return {identity_http::product_origin(**settings), identity_http::work_origin(**settings)};
}

}  // namespace

// --- stop signal ----------------------------------------------------------------------------

void StopSignal::signal() {
  std::function<void()> waiter;
  {
    std::lock_guard lock(mu_);
    permit_ = true;
    // Taken out under the lock and run after it, so the waiter may use this object without
    // deadlock. permit_ stays set, and a second signal finds no waiter to run.
    waiter = std::exchange(waiter_, nullptr);
  }
  if (waiter) waiter();
}

bool StopSignal::signalled() const {
  std::lock_guard lock(mu_);
  return permit_;
}

void StopSignal::on_signal(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    // Testing the permit and storing the waiter under one lock leaves no gap: either signal finds
    // the waiter or this call finds the permit and runs fn itself.
    if (!permit_) {
      waiter_ = std::move(fn);
      return;
    }
  }
  fn();
}

// --- state ----------------------------------------------------------------------------------

PendingSignIn PendingSignIn::copy() const {
  PendingSignIn out{flow_id, verifier.clone(), signing_key.clone(), std::nullopt, started, stop, finishing};
  if (code) out.code = code->clone();
  return out;
}

bool SignInState::store_prepared(Prepared p) {
  std::optional<Prepared> older;
  // The older sign-in is swapped out under the lock, then stopped and dropped after it. p is moved
  // from inside the lambda alone, so when the slot is unusable p.stop can still be signalled.
  const bool stored = prepared.with([&](std::optional<Prepared>& slot) { older = std::exchange(slot, std::move(p)); });
  if (!stored) {
    stop(p.stop);
    return false;
  }
  if (older) stop(older->stop);
  return true;
}

std::optional<Prepared> SignInState::take_prepared() {
  // Two layers of optional: the outer is empty when the slot is unusable, the inner when nothing
  // is prepared. The exchange empties the slot, so one prepare serves one start.
  auto taken = prepared.with([](std::optional<Prepared>& slot) { return std::exchange(slot, std::nullopt); });
  if (!taken) return std::nullopt;
  return std::move(*taken);
}

bool SignInState::store_pending(PendingSignIn p) {
  std::optional<PendingSignIn> older;
  const bool stored =
      pending_sign_in.with([&](std::optional<PendingSignIn>& slot) { older = std::exchange(slot, std::move(p)); });
  if (!stored) {
    stop(p.stop);
    return false;
  }
  if (older) stop(older->stop);
  return true;
}

bool SignInState::accept_callback(std::string_view flow, std::string_view code) {
  // Declared outside the lambda so the listener is stopped after the lock is released. A return
  // exactly 600 s after the start still passes; a later one fills this.
  std::optional<PendingSignIn> expired;
  auto accepted = pending_sign_in.with([&](std::optional<PendingSignIn>& slot) {
    if (!slot) return false;
    if (!within_window(*slot)) {
      expired = std::exchange(slot, std::nullopt);
      return false;
    }
    // The first code wins: a repeated return finds code set and is refused, and the slot stays as
    // it was.
    if (slot->flow_id != flow || slot->code || slot->finishing || !token_shaped(code)) return false;
    slot->code.emplace(code);
    return true;
  });
  if (expired) stop(expired->stop);
  return accepted.value_or(false);
}

Result<PendingSignIn> SignInState::begin_finish(std::string_view flow) {
  auto copy = pending_sign_in.with([&](std::optional<PendingSignIn>& slot) -> Result<PendingSignIn> {
    if (!slot || slot->flow_id != flow || !slot->code || slot->finishing || !within_window(*slot))
      return fail(std::string(kNotWaiting));
    // Copied rather than moved out: the slot stays filled and marked, which refuses a second
    // finish and further returns until finished empties it. The copy is made first, so its own
    // finishing is still false.
    auto out = slot->copy();
    slot->finishing = true;
    return out;
  });
  if (!copy) return fail(std::string(kUnavailable));
  return std::move(*copy);
}

void SignInState::finished(std::string_view flow) {
  std::optional<PendingSignIn> done;
  pending_sign_in.with([&](std::optional<PendingSignIn>& slot) {
    // The flow is compared because a newer start may have replaced the slot meanwhile, and that
    // sign-in must go on.
    if (slot && slot->flow_id == flow) done = std::exchange(slot, std::nullopt);
  });
  if (done) stop(done->stop);
}

bool token_shaped(std::string_view text) {
  if (text.size() != 43) return false;
  return std::ranges::all_of(text, ascii::is_base64url);
}

std::optional<std::pair<std::string, std::string>> auth_callback(std::string_view text) {
  auto u = url::parse(text);
  if (!u) return std::nullopt;
  // An http return must name its port; the custom scheme must have neither host nor port, as in
  // kCustomRedirect.
  bool loopback = u->scheme == "http" && u->host == "127.0.0.1" && u->port.has_value();
  bool custom = u->scheme == "inc.drov.morva" && !u->host && !u->port;
  if (!loopback && !custom) return std::nullopt;
  if (u->opaque_path || u->path != "/auth/identity") return std::nullopt;
  if (!u->username.empty() || !u->password.empty()) return std::nullopt;
  if (u->fragment) return std::nullopt;
  std::optional<std::string> flow, code;
  for (auto& [key, value] : url::parse_form_urlencoded(u->query.value_or(""))) {
    // Each key is taken once. A second flow or code, or an unknown key, falls through to the
    // refusal, so the order of the two is free but nothing may be added.
    if (key == "flow" && !flow)
      flow = std::move(value);
    else if (key == "code" && !code)
      code = std::move(value);
    else
      return std::nullopt;
  }
  if (!flow || !code || !token_shaped(*flow) || !token_shaped(*code)) return std::nullopt;
  return std::pair(std::move(*flow), std::move(*code));
}

bool deliver(framework::App& app, const std::string& flow, const std::string& code) {
  auto state = app.state<SignInState>();
  if (!state) return false;
  if (!(*state)->accept_callback(flow, code)) {
    app.warn({"morva_app::native_signin", "ignored a sign-in return that is not for the pending sign-in",
              OrderedJson::object()});
    return false;
  }
  OrderedJson payload = OrderedJson::object();
  // The page learns the flow id alone; the code stays in the state until finish_body puts it in
  // the finish body. The event goes out after the code is stored, so a finish sent at once finds
  // it.
  payload["flow"] = flow;
  app.emit("morva://identity-callback", payload);
  if ((*state)->show_main) (*state)->show_main(app);
  return true;
}

// --- the three steps --------------------------------------------------------------------------

Result<OrderedJson> prepare_with(SignInState& state, bool create, const std::string& redirect_uri,
                                                     std::shared_ptr<StopSignal> stop_signal) {
  std::array<std::uint8_t, 32> verifier_bytes{}, seed{};
  std::optional<ed25519::SigningKey> key;
  if (random::fill(std::as_writable_bytes(std::span(verifier_bytes))) &&
      random::fill(std::as_writable_bytes(std::span(seed))))
    key = ed25519::SigningKey::from_seed(seed);
  // The seed is wiped on both paths. The verifier bytes are wiped below on failure and by
  // secret_text on success.
  OPENSSL_cleanse(seed.data(), seed.size());
  if (!key) {
    OPENSSL_cleanse(verifier_bytes.data(), verifier_bytes.size());
    stop(stop_signal);
    return fail(std::string("could not make the sign-in keys"));
  }
  Prepared p{secret_text(verifier_bytes), std::move(*key), std::move(stop_signal)};

  OrderedJson body = OrderedJson::object();
  body["client_public_key_b64"] = base64::encode_url(p.signing_key.public_key());
  // The challenge hashes the 43-character text, not the 32 raw bytes, because that text is what
  // finish_body later sends as code_verifier.
  body["code_challenge"] = base64::encode_url(sha256::digest(p.verifier.view()));
  body["create"] = create;
  body["platform"] = "linux";
  body["redirect_uri"] = redirect_uri;
  if (!state.store_prepared(std::move(p))) return fail(std::string(kUnavailable));
  return body;
}

Result<Start> start_with(SignInState& state, const Json& answer,
                                             std::span<const std::string> handoff_origins) {
  // Taken before the answer is checked, so a refused answer also uses up the prepared sign-in and
  // its listener has to be stopped here.
  auto prepared = state.take_prepared();
  if (!prepared) return fail(std::string(kNotPrepared));
  auto checked = check_answer(answer, handoff_origins);
  if (!checked) {
    stop(prepared->stop);
    return fail(std::string(checked.error()));
  }
  auto& [flow, link] = *checked;
  OrderedJson started = OrderedJson::object();
  started["flow_id"] = flow;
  // check_answer has shown this key to exist; on a const Json, operator[] must not be given a
  // missing one.
  started["verification_code"] = answer["verification_code"].get<std::string>();
  // The sign-in window counts from here, not from prepare.
  PendingSignIn pending{flow,        std::move(prepared->verifier), std::move(prepared->signing_key),
                        std::nullopt, state.now(),                   std::move(prepared->stop)};
  if (!state.store_pending(std::move(pending))) return fail(std::string(kUnavailable));
  return Start{std::move(started), std::move(link)};
}

Result<OrderedJson> finish_body(const PendingSignIn& pending, std::string_view label) {
  if (!pending.code) return fail(std::string(kNotWaiting));
  const auto code_hash = sha256::digest(pending.code->view());
  // The signed bytes are label, 0, flow id, 0 and the SHA-256 of the code. With a 38-byte label
  // and a 43-character flow id that is 38 + 1 + 43 + 1 + 32 = 115. Changing the order or the
  // separators changes what the signature covers.
  std::vector<std::uint8_t> message;
  message.reserve(label.size() + 2 + pending.flow_id.size() + code_hash.size());
  std::ranges::copy(as_u8(label), std::back_inserter(message));
  message.push_back(0);
  std::ranges::copy(as_u8(pending.flow_id), std::back_inserter(message));
  message.push_back(0);
  std::ranges::copy(code_hash, std::back_inserter(message));
  auto signature = pending.signing_key.sign(message);
  if (!signature) return fail(std::string("could not sign the sign-in"));

  OrderedJson body = OrderedJson::object();
  body["client_signature_b64"] = base64::encode_url(*signature);
  body["code_verifier"] = std::string(pending.verifier.view());
  body["flow_id"] = pending.flow_id;
  body["handoff_code"] = std::string(pending.code->view());
  return body;
}

// --- commands ---------------------------------------------------------------------------------

boost::asio::awaitable<void> identity_sign_in_prepare(framework::App& app, framework::InvokeRequest call,
                                                      framework::Responder r) {
  auto create = args::optional<bool>(call, "create");
  if (!create) co_return r.reject(create.error());
  // Looked up before a listener starts, so a missing state leaves none running.
  auto state = app.state<SignInState>();
  if (!state) co_return r.reject(state.error());

  std::string redirect(kCustomRedirect);
  std::shared_ptr<StopSignal> stop_signal;
  if (!custom_scheme_redirect()) {
    auto listening = loopback::listen(app);
    if (!listening) co_return r.reject(OrderedJson(listening.error().text));
    // auth_callback accepts this path and no other, so the two must change together.
    redirect = "http://127.0.0.1:" + std::to_string(listening->port) + "/auth/identity";
    stop_signal = std::move(listening->stop);
  }
  auto body = prepare_with(**state, create->value_or(false), redirect, std::move(stop_signal));
  if (!body) co_return r.reject(OrderedJson(body.error().text));
  OrderedJson answer = OrderedJson::object();
  answer["body"] = std::move(*body);
  r.resolve(std::move(answer));
}

boost::asio::awaitable<void> identity_sign_in_start(framework::App& app, framework::InvokeRequest call,
                                                    framework::Responder r) {
  auto answer = args::required<const Json*>(call, "answer");
  if (!answer) co_return r.reject(answer.error());
  auto state = app.state<SignInState>();
  if (!state) co_return r.reject(state.error());

  const auto origins = handoff_origins(app);
  auto start = start_with(**state, **answer, origins);
  if (!start) co_return r.reject(OrderedJson(start.error().text));

  // The pending sign-in is stored (its lock released) before the browser opens, so an
  // immediate return finds it.
  auto open = [&app, link = start->link]() -> Result<> {
    const auto opener = MORVA_TRY(app.state<framework::OpenerPlugin>());
    if (!opener->opener) return fail("no URL opener");
    return opener->opener->open_url(link);
  };
  auto opened = co_await app.on_main(std::move(open));
  if (!opened) {
    (*state)->finished(start->started["flow_id"].get<std::string>());
    co_return r.reject(OrderedJson("Could not open the browser: " + opened.error().text));
  }
  r.resolve(std::move(start->started));
}

boost::asio::awaitable<void> identity_sign_in_finish(framework::App& app, framework::InvokeRequest call,
                                                     framework::Responder r) {
  auto flow = args::required<std::string>(call, "flow");
  if (!flow) co_return r.reject(flow.error());
  auto state = app.state<SignInState>();
  if (!state) co_return r.reject(state.error());
  // Fetched before begin_finish, which marks the sign-in as finishing; a failure after that mark
  // would leave it unable to finish.
  auto settings = app.state<release_settings::ReleaseSettings>();
  if (!settings) co_return r.reject(settings.error());

  auto copy = (*state)->begin_finish(*flow);
  if (!copy) co_return r.reject(OrderedJson(copy.error().text));
  auto body = finish_body(*copy, (*settings)->finish_label);
  (*state)->finished(*flow);
  // Looked at after finished has run, so a sign-in whose body could not be made is over too and
  // the page has to prepare again.
  if (!body) co_return r.reject(OrderedJson(body.error().text));
  OrderedJson answer = OrderedJson::object();
  answer["body"] = std::move(*body);
  r.resolve(std::move(answer));
}

}  // namespace morva::native_signin
