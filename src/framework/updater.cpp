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

namespace morva::framework {

namespace {

bool is_https(std::string_view text) {
  auto u = url::parse(text);
  return u && u->scheme == "https";
}

// GET `url` within `limit` bytes; only a 200 answer counts. A download may take long, but never
// goes quiet for long.
boost::asio::awaitable<Result<std::string>> fetch(Runtime& runtime, http_client::Options options, std::string url,
                                                  std::size_t limit, bool download) {
  if (download) {
    options.total_timeout = std::chrono::milliseconds::zero();
    options.read_timeout = std::chrono::seconds(30);
  }
  auto client = http_client::Client::make(std::move(options));
  if (!client) co_return fail("the updater's HTTP client: " + client.error().describe());
  http_client::Request request;
  request.url = url;
  request.max_body = limit;
  auto answer = co_await http_client::fetch(runtime, std::move(*client), std::move(request));
  if (!answer) {
    if (answer.error().kind == http_client::Kind::too_large)
      co_return fail(url + " is larger than " + std::to_string(limit) + " bytes");
    co_return fail("cannot fetch " + url + ": " + answer.error().describe());
  }
  if (answer->status != 200) co_return fail("the update server answered " + std::to_string(answer->status) + " for " + url);
  co_return std::move(answer->body);
}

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
  struct utsname name {};
  if (::uname(&name) != 0) return "linux-unknown";
  return std::string("linux-") + name.machine;
#endif
}

Result<std::string> read_release_version(std::string_view bytes) {
  auto doc = json_read::parse(bytes, {.refuse_duplicate_keys = true});
  if (!doc) return fail("the release document is not valid JSON: " + doc.error().text);
  if (!doc->is_object()) return fail("the release document is not a JSON object");
  const std::string* version = text_at(*doc, "version");
  if (!version) version = text_at(*doc, "name");
  if (!version) return fail("the release document names no version");
  return *version;
}

Result<Update> read_release_document(std::string_view bytes, std::string_view target) {
  const std::string version = MORVA_TRY(read_release_version(bytes));
  const auto doc = json_read::parse(bytes, {.refuse_duplicate_keys = true});

  const Json* entry = &*doc;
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

Result<> verify_release(std::string_view bytes, std::string_view signature_file, std::string_view pubkey,
                        std::string_view version, bool require_signed_version) {
  auto key_file = base64::decode(pubkey);
  if (!key_file) return fail("the updater's public key is not Base64");
  auto key = minisign::decode_key(std::string_view(reinterpret_cast<const char*>(key_file->data()), key_file->size()));
  if (!key) return fail("the updater's public key: " + std::string(minisign::message(key.error())));
  auto signature = minisign::decode_signature(signature_file);
  if (!signature) return fail("the update's signature: " + std::string(minisign::message(signature.error())));
  if (auto ok = minisign::verify(bytes, *signature, *key); !ok)
    return fail("the update's signature: " + std::string(minisign::message(ok.error())));
  if (require_signed_version) {
    const std::string wanted = "version:" + std::string(version);
    const std::string_view comment = signature->trusted_comment;
    bool named = false;
    for (std::size_t i = 0; i < comment.size() && !named;) {
      const std::size_t end = std::min(comment.find_first_of(" \t", i), comment.size());
      named = comment.substr(i, end - i) == wanted;
      i = end + 1;
    }
    if (!named) return fail("the update's signature does not name version " + std::string(version));
  }
  return {};
}

boost::asio::awaitable<Result<std::optional<Update>>> Updater::check(Runtime& runtime) const {
  auto running = base::SemVer::parse(s_.current_version);
  if (!running) co_return fail("the running version " + s_.current_version + " is not a semantic version");
  std::optional<std::string> last_failure;
  for (const auto& endpoint : s_.endpoints) {
    auto doc = co_await fetch(runtime, s_.http, endpoint, kReleaseDocumentLimit, false);
    if (!doc) {
      last_failure = doc.error().text;
      continue;
    }
    // Not newer is not a failure, whatever else the document lacks.
    auto version = read_release_version(*doc);
    if (!version) co_return std::unexpected(version.error());
    auto offered = base::SemVer::parse(*version);
    if (!offered) co_return fail("the release document's version " + *version + " is not a semantic version");
    if (*offered <= *running) co_return std::optional<Update>();
    auto update = read_release_document(*doc, s_.target);
    if (!update) co_return std::unexpected(update.error());
    co_return std::optional<Update>(std::move(*update));
  }
  co_return fail(last_failure.value_or("the updater has no endpoint"));
}

boost::asio::awaitable<Result<>> Updater::download_and_install(Runtime& runtime, const Update& update) const {
  if (!is_https(update.url))
    co_return fail("the updater refuses insecure transport: the download " + update.url + " is not https");
  if (s_.executable.empty()) co_return fail("the updater does not know which file to replace");
  auto signature = base64::decode(update.signature);
  if (!signature) co_return fail("the update's signature is not Base64");
  auto bytes = co_await fetch(runtime, s_.http, update.url, s_.download_limit, true);
  if (!bytes) co_return std::unexpected(bytes.error());
  auto verified = verify_release(*bytes, std::string_view(reinterpret_cast<const char*>(signature->data()), signature->size()),
                                 s_.pubkey, update.version, s_.require_signed_version);
  if (!verified) co_return std::unexpected(verified.error());
  // Written beside the installed file and renamed over it: the running process keeps the old
  // one open, and a crash leaves one whole file or the other.
  auto path = s_.executable;
  auto install = [path, bytes = std::move(*bytes)] { return fs::write_atomic(path, std::string_view(bytes), 0755); };
  auto written = co_await runtime.spawn_blocking(std::move(install));
  if (!written) co_return fail("cannot install the update: " + written.error().text);
  co_return Result<>{};
}

Result<Updater> UpdaterBuilder::build() {
  if (s_.endpoints.empty()) return fail("the updater has no endpoint");
  for (const auto& endpoint : s_.endpoints)
    if (!is_https(endpoint))
      return fail("the updater refuses insecure transport: the endpoint " + endpoint + " is not https");
  if (s_.pubkey.empty()) return fail("the updater has no public key");
  return Updater(std::move(s_));
}

UpdaterBuilder UpdaterPlugin::builder() const {
  Updater::Settings settings;
  settings.pubkey = pubkey;
  settings.require_signed_version = require_signed_version;
  settings.current_version = current_version;
  settings.executable = executable;
  return UpdaterBuilder(std::move(settings));
}

}  // namespace morva::framework
