/*
 * Finds and installs updates in two separate steps. UpdaterPlugin fills the settings,
 * UpdaterBuilder tests them and moves them into an Updater, which afterwards only reads them.
 * check tries the endpoints in order until one delivers a release document and returns an Update
 * when its version is newer. The caller passes that Update to download_and_install, which runs the
 * signed download and replaces the installed file. Failures travel as Result values whose text
 * names the step that failed.
 */
#include "framework/updater.h"

#include <sys/utsname.h>

#include <utility>

#include "base/base64.h"
#include "base/fs.h"
#include "base/json_read.h"
#include "base/semver.h"
#include "crypto/minisign.h"
#include "framework/json.h"
#include "net/url.h"
#include "updates/signed_download.h"

namespace morva::framework {

namespace {

// Text that does not parse as a URL counts as not https. Applied to the endpoints when the Updater
// is built and to the download URL later, since that one comes from the release document.
bool is_https(std::string_view text) {
  auto u = url::parse(text);
  return u && u->scheme == "https";
}

// The pipeline's failures in the updater's words.
Error describe(const signed_download::Error& error) {
  using Kind = signed_download::Error::Kind;
  switch (error.kind) {
    case Kind::transport: return Error("cannot fetch " + error.url + ": " + error.failure.describe());
    case Kind::status: return Error("the update server answered " + std::to_string(error.status) + " for " + error.url);
    case Kind::too_large: return Error(error.url + " is larger than " + std::to_string(error.limit) + " bytes");
    case Kind::no_key: return Error("the updater's public key: " + std::string(minisign::message(error.minisign)));
    case Kind::signature: return Error("the update's signature: " + std::string(minisign::message(error.minisign)));
  }
  // Each case above returns, so this line serves only a kind the switch does not list.
  return Error("the update's signature: " + std::string(minisign::message(error.minisign)));
}

// The client of one request. A download may take long, but never goes quiet for long.
Result<std::shared_ptr<const http_client::Client>> client_for(http_client::Options options, bool download) {
  // Only a download overrides the caller's timeouts. options is a copy, so the Updater's own
  // settings stay as they were.
  if (download) {
    options.total_timeout = std::chrono::milliseconds::zero();
    options.read_timeout = std::chrono::seconds(30);
  }
  auto client = http_client::Client::make(std::move(options));
  if (!client) return fail("the updater's HTTP client: " + client.error().describe());
  return std::move(*client);
}

// Null both for a missing key and for a value that is not a string. The pointer reaches into
// object, so it holds only as long as that document does.
const std::string* text_at(const Json& object, std::string_view key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

}  // namespace

std::string updater_target() {
  // What this build runs on, which a 64-bit kernel under a 32-bit user space would misreport.
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#elif defined(__i386__)
  return "linux-i686";
#elif defined(__arm__)
  return "linux-armv7";
#else
  // Other architectures take the name the kernel reports, and the release document must use the
  // same name as its platform key.
  struct utsname name {};
  if (::uname(&name) != 0) return "linux-unknown";
  return std::string("linux-") + name.machine;
#endif
}

Result<std::string> read_release_version(std::string_view bytes) {
  auto doc = json_read::parse(bytes, {.refuse_duplicate_keys = true});
  if (!doc) return fail("the release document is not valid JSON: " + doc.error().text);
  if (!doc->is_object()) return fail("the release document is not a JSON object");
  // A version that is not a string counts as absent: {"version": 3, "name": "0.1.15"} yields
  // 0.1.15.
  const std::string* version = text_at(*doc, "version");
  if (!version) version = text_at(*doc, "name");
  if (!version) return fail("the release document names no version");
  return *version;
}

Result<Update> read_release_document(std::string_view bytes, std::string_view target) {
  const std::string version = MORVA_TRY(read_release_version(bytes));
  // Needs no check of its own: read_release_version has just parsed the same bytes with the same
  // options and found an object.
  const auto doc = json_read::parse(bytes, {.refuse_duplicate_keys = true});

  const Json* entry = &*doc;
  // Once "platforms" is present it alone decides: a missing target is an error, even if the top
  // level has a url and signature.
  if (auto platforms = doc->find("platforms"); platforms != doc->end()) {
    if (!platforms->is_object()) return fail("the release document's \"platforms\" is not an object");
    auto it = platforms->find(target);
    if (it == platforms->end() || !it->is_object())
      return fail("the release document has no entry for " + std::string(target));
    entry = &*it;
  }
  const std::string* url = text_at(*entry, "url");
  const std::string* signature = text_at(*entry, "signature");
  if (!url || !signature) return fail("the release document gives no url and signature for " + std::string(target));
  return Update{version, *url, *signature};
}

// Compares whole fields, so "version:0.1.150" does not pass for 0.1.15. With "channel:beta
// version:0.1.15", the first field ends at 12 and differs; the next starts at 13, finds no
// separator, ends at the size, 27, and matches.
Result<> names_version(std::string_view trusted_comment, std::string_view version) {
  const std::string wanted = "version:" + std::string(version);
  for (std::size_t i = 0; i < trusted_comment.size();) {
    const std::size_t end = std::min(trusted_comment.find_first_of(" \t", i), trusted_comment.size());
    if (trusted_comment.substr(i, end - i) == wanted) return {};
    i = end + 1;
  }
  return fail("the update's signature does not name version " + std::string(version));
}

// Only a client that cannot be made or a failed fetch moves on to the next endpoint. The first
// document received settles the outcome, even when it is malformed. When all endpoints fail, the
// last one's failure is reported.
boost::asio::awaitable<Result<std::optional<Update>>> Updater::check(task::Runtime& runtime) const {
  auto running = base::SemVer::parse(s_.current_version);
  if (!running) co_return fail("the running version " + s_.current_version + " is not a semantic version");
  std::optional<std::string> last_failure;
  for (const auto& endpoint : s_.endpoints) {
    auto client = client_for(s_.http, false);
    if (!client) {
      last_failure = client.error().text;
      continue;
    }
    signed_download::Fetch get{endpoint, kReleaseDocumentLimit, signed_download::Accept::ok};
    auto doc = co_await signed_download::fetch(runtime, std::move(*client), std::move(get));
    if (!doc) {
      last_failure = describe(doc.error()).text;
      continue;
    }
    // Not newer is not a failure, whatever else the document lacks.
    auto version = read_release_version(*doc);
    if (!version) co_return std::unexpected(version.error());
    auto offered = base::SemVer::parse(*version);
    if (!offered) co_return fail("the release document's version " + *version + " is not a semantic version");
    // Compared as semantic versions, not as text: 0.1.15 is newer than 0.1.9, although it sorts
    // lower as a string.
    if (*offered <= *running) co_return std::optional<Update>();
    auto update = read_release_document(*doc, s_.target);
    if (!update) co_return std::unexpected(update.error());
    co_return std::optional<Update>(std::move(*update));
  }
  co_return fail(last_failure.value_or("the updater has no endpoint"));
}

// Cheap checks come first, so a bad URL, path or signature encoding fails before any request.
// update and runtime are held by reference across suspensions and must outlive the awaited call.
boost::asio::awaitable<Result<>> Updater::download_and_install(task::Runtime& runtime, const Update& update) const {
  if (!is_https(update.url))
    co_return fail("the updater refuses insecure transport: the download " + update.url + " is not https");
  if (s_.executable.empty()) co_return fail("the updater does not know which file to replace");
  auto signature = base64::decode(update.signature);
  if (!signature) co_return fail("the update's signature is not Base64");
  MORVA_CO_TRY(auto client, client_for(s_.http, true));
  auto key_file = base64::decode(s_.pubkey);
  signed_download::Download download{
      .bytes = {update.url, s_.download_limit, signed_download::Accept::ok},
      .signature = std::string(reinterpret_cast<const char*>(signature->data()), signature->size()),
      .keys = {}};
  if (key_file) download.keys.emplace_back(key_file->begin(), key_file->end());
  // Runs inside the pipeline, and an error from here ends the download before anything is
  // installed. Both lambdas capture this coroutine's locals by reference, which holds because run
  // is awaited below.
  auto check = [&](signed_download::Signed executable) -> Result<std::string> {
    if (s_.require_signed_version) MORVA_TRY(names_version(executable.trusted_comment, update.version));
    return std::move(executable.bytes);
  };
  auto words = [&](const signed_download::Error& error) {
    // A key that is not Base64 never reaches the pipeline, which then has none.
    if (error.kind == signed_download::Error::Kind::no_key && !key_file)
      return Error("the updater's public key is not Base64");
    return describe(error);
  };
  MORVA_CO_TRY(auto bytes, co_await signed_download::run(runtime, std::move(client), std::move(download), check, words));
  // Written beside the installed file and renamed over it: the running process keeps the old
  // one open, and a crash leaves one whole file or the other.
  auto path = s_.executable;
  // The closure owns the bytes and its own copy of the path, so the blocking task does not depend
  // on this frame. Mode 0755 keeps the new file executable.
  auto install = [path, bytes = std::move(bytes)] { return fs::write_atomic(path, std::string_view(bytes), 0755); };
  auto written = co_await runtime.spawn_blocking(std::move(install));
  if (!written) co_return fail("cannot install the update: " + written.error().text);
  co_return Result<>{};
}

// One endpoint that is not https refuses the whole list. The key is only tested for being empty
// here; its Base64 is decoded at download time. Success moves the settings out, so a builder
// serves for one Updater.
Result<Updater> UpdaterBuilder::build() {
  if (s_.endpoints.empty()) return fail("the updater has no endpoint");
  for (const auto& endpoint : s_.endpoints)
    if (!is_https(endpoint))
      return fail("the updater refuses insecure transport: the endpoint " + endpoint + " is not https");
  if (s_.pubkey.empty()) return fail("the updater has no public key");
  return Updater(std::move(s_));
}

// Leaves the endpoints empty, so the caller must set them or build fails. The HTTP options,
// download limit and target keep their defaults.
UpdaterBuilder UpdaterPlugin::builder() const {
  Updater::Settings settings;
  settings.pubkey = pubkey;
  settings.require_signed_version = require_signed_version;
  settings.current_version = current_version;
  settings.executable = executable;
  return UpdaterBuilder(std::move(settings));
}

}  // namespace morva::framework
