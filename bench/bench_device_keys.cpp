// Device keys against their bare parts, side by side in one run:
// - 4 MiB seal and open (in-memory key, the Base64url decoding of the argument and encoding of
//   the answer included) against bare OpenSSL AES-256-GCM plus the same Base64url work. Aim ≤ 1.2×.
// - the whole "dk_wrap" call (App::handle_invoke, the key read from gnome-keyring, as the page's
//   call runs) against the bare seal plus one bare libsecret search. Aim ≤ 1.3×. Needs a Secret
//   Service on the session bus:
//     tests/linux/with_keyring.sh build/release/bench/bench_device_keys
//   without one those cases are skipped.
// Wall time throughout: the command and the store work on other threads and wait on the disk.
// - a 4 MiB put of the value store against bare write, fsync, rename and folder fsync. Aim ≤ 1.1×.
//   In MORVA_BENCH_DIR (else /tmp): the file system decides what fsync costs.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <libsecret/secret.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <sstream>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/base64.h"
#include "crypto/random.h"
#include "device_keys/key_source.h"
#include "device_keys/sealed.h"
#include "device_keys/store.h"
#include "framework/assets.h"
#include "framework/builder.h"
#include "platform/headless/headless.h"
#include "platform/linux/secret_keyring.h"
#include "shell/commands.h"
#include "shell/run.h"

namespace {

using namespace morva;
using namespace morva::device_keys;

constexpr std::size_t kSize = 4 << 20;

std::vector<std::uint8_t> random_bytes(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  (void)random::fill(std::as_writable_bytes(std::span(v)));
  return v;
}

const std::string& plaintext_text() {
  static const std::string text = base64::encode_url(random_bytes(kSize));
  return text;
}
const std::string kAadText = base64::encode_url(std::string_view("context of the page"));
// The "dk_wrap" call's body as the page bridge sends it.
const std::string& wrap_body() {
  static const std::string body = dump_json(Json{{"data", plaintext_text()}, {"aad", kAadText}});
  return body;
}

class MemoryKey final : public KeySource {
 public:
  std::array<std::byte, 32> key{};
  DkResult<std::optional<base::SecretBytes>> get(bool) override {
    return base::SecretBytes(std::span<const std::byte>(key));
  }
  DkResult<> destroy() override { return {}; }
};

// What "dk_wrap" does around the key read: decode both arguments, seal, encode the blob.
std::string wrap_text(KeySource& source, const std::string& data, const std::string& aad) {
  auto d = decode_b64_arg("data", data, kDataLimit);
  auto a = decode_b64_arg("aad", aad, kAadLimit);
  auto blob = wrap_with(source, d->span(), a->span());
  return base64::encode_url(*blob);
}
std::string unwrap_text(KeySource& source, const std::string& blob_text, const std::string& aad) {
  auto b = decode_b64_arg("data", blob_text, kBlobLimit);
  auto a = decode_b64_arg("aad", aad, kAadLimit);
  auto plain = unwrap_with(source, b->span(), a->span());
  return base64::encode_url(std::span(reinterpret_cast<const std::uint8_t*>(plain->data()), plain->size()));
}

// The bare cipher: one EVP context, in place, with the same Base64url work.
std::string bare_seal(const unsigned char* key, const std::string& data, const std::string& aad) {
  auto plain = *base64::decode_url(data);
  auto extra = *base64::decode_url(aad);
  std::vector<std::uint8_t> out(29 + plain.size());
  out[0] = 1;
  (void)random::fill(std::as_writable_bytes(std::span(out).subspan(1, 12)));
  std::copy(plain.begin(), plain.end(), out.begin() + 13);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, out.data() + 1);
  EVP_EncryptUpdate(ctx, nullptr, &n, extra.data(), static_cast<int>(extra.size()));
  EVP_EncryptUpdate(ctx, out.data() + 13, &n, out.data() + 13, static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx, nullptr, &n);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + 13 + plain.size());
  EVP_CIPHER_CTX_free(ctx);
  return base64::encode_url(out);
}
std::string bare_open(const unsigned char* key, const std::string& blob_text, const std::string& aad) {
  auto blob = *base64::decode_url(blob_text);
  auto extra = *base64::decode_url(aad);
  const std::size_t n_plain = blob.size() - 29;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, blob.data() + 1);
  EVP_DecryptUpdate(ctx, nullptr, &n, extra.data(), static_cast<int>(extra.size()));
  EVP_DecryptUpdate(ctx, blob.data() + 13, &n, blob.data() + 13, static_cast<int>(n_plain));
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, blob.data() + 13 + n_plain);
  const bool ok = EVP_DecryptFinal_ex(ctx, nullptr, &n) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) std::abort();
  return base64::encode_url(std::span(blob).subspan(13, n_plain));
}

std::string full_aad_text() {
  std::string aad = std::string(kContextLabel) + '\0' + '\x01';
  auto extra = *base64::decode_url(kAadText);
  aad.append(extra.begin(), extra.end());
  return base64::encode_url(aad);
}

void BM_Wrap(benchmark::State& state) {
  MemoryKey key;
  const std::string& text = plaintext_text();  // made before the clock runs: the first case would pay for it
  for (auto _ : state) benchmark::DoNotOptimize(wrap_text(key, text, kAadText));
  state.SetBytesProcessed(state.iterations() * kSize);
}
void BM_WrapBare(benchmark::State& state) {
  MemoryKey key;
  const std::string aad = full_aad_text();
  for (auto _ : state)
    benchmark::DoNotOptimize(bare_seal(reinterpret_cast<const unsigned char*>(key.key.data()), plaintext_text(), aad));
  state.SetBytesProcessed(state.iterations() * kSize);
}
void BM_Unwrap(benchmark::State& state) {
  MemoryKey key;
  const std::string blob = wrap_text(key, plaintext_text(), kAadText);
  for (auto _ : state) benchmark::DoNotOptimize(unwrap_text(key, blob, kAadText));
  state.SetBytesProcessed(state.iterations() * kSize);
}
void BM_UnwrapBare(benchmark::State& state) {
  MemoryKey key;
  const std::string blob = wrap_text(key, plaintext_text(), kAadText);
  const std::string aad = full_aad_text();
  for (auto _ : state)
    benchmark::DoNotOptimize(bare_open(reinterpret_cast<const unsigned char*>(key.key.data()), blob, aad));
  state.SetBytesProcessed(state.iterations() * kSize);
}

// --- with the key in gnome-keyring

bool have_keyring(benchmark::State& state, linux_desktop::SecretServiceKeyring& keyring) {
  framework::KeyringKey slot;
  if (KeychainKeySource(keyring, slot).get(true)) return true;
  state.SkipWithError("no Secret Service on the session bus");
  return false;
}

// The product's application on the scripted desktop with the real keyring and command table.
struct KeyringApp {
  std::istringstream in;
  std::ostringstream out;
  std::unique_ptr<headless::HeadlessPlatform> platform;
  std::shared_ptr<framework::App> app;

  KeyringApp() {
    platform = std::make_unique<headless::HeadlessPlatform>(
        std::vector<std::string>{}, in, out, std::make_unique<linux_desktop::SecretServiceKeyring>());
    auto context = run::build_context(framework::embedded_asset_table(), {});
    if (!context) throw std::runtime_error(context.error().text);
    framework::Builder builder;
    builder.commands(commands::all());
    auto built = builder.build(std::move(context->startup), *platform);
    if (!built) throw std::runtime_error(built.error().text);
    app = std::move(*built);
  }
  ~KeyringApp() {
    platform->end_loop();
    app.reset();
  }
};

void BM_WrapCommandKeyring(benchmark::State& state) {
  linux_desktop::SecretServiceKeyring keyring;
  if (!have_keyring(state, keyring)) return;
  KeyringApp a;
  framework::PageCall call;
  call.cmd = "dk_wrap";
  call.headers.add("Content-Type", "application/json");
  call.body.assign(wrap_body().begin(), wrap_body().end());
  call.window = call.webview = "main";
  call.origin = "app://localhost";
  std::size_t answered = 0;
  for (auto _ : state) {
    state.PauseTiming();
    framework::PageCall copy = call;  // the bridge builds a fresh request per call
    std::promise<framework::InvokeResponse> answer;
    auto got = answer.get_future();
    state.ResumeTiming();
    a.app->handle_invoke(std::move(copy), framework::Responder("dk_wrap", [&answer](framework::InvokeResponse r) {
                           answer.set_value(std::move(r));
                         }));
    auto response = got.get();
    if (response.kind != framework::InvokeResponse::Kind::Json) std::abort();
    answered += response.json.get_ref<const std::string&>().size();
  }
  benchmark::DoNotOptimize(answered);
  state.SetBytesProcessed(state.iterations() * kSize);
}

// One bare search of the item with its secret, as a program that knows its item would do.
void bare_lookup() {
  GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>(kKeyService.data()));
  g_hash_table_insert(attributes, const_cast<char*>("account"), const_cast<char*>(kKeyAccount.data()));
  static const SecretSchema schema = {"inc.drov.morva.Secret", SECRET_SCHEMA_DONT_MATCH_NAME,
                                      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}}};
  GList* items = secret_service_search_sync(
      nullptr, &schema, attributes,
      static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS), nullptr,
      nullptr);
  if (!items) std::abort();
  SecretValue* value = secret_item_get_secret(SECRET_ITEM(items->data));
  benchmark::DoNotOptimize(secret_value_get_text(value));
  secret_value_unref(value);
  g_list_free_full(items, g_object_unref);
  g_hash_table_unref(attributes);
}

void BM_WrapKeyringBare(benchmark::State& state) {
  linux_desktop::SecretServiceKeyring keyring;
  if (!have_keyring(state, keyring)) return;
  MemoryKey key;
  const std::string aad = full_aad_text();
  for (auto _ : state) {
    // Handed the same body as the command, the bare program parses it too.
    const Json args = Json::parse(wrap_body());
    bare_lookup();
    benchmark::DoNotOptimize(
        bare_seal(reinterpret_cast<const unsigned char*>(key.key.data()), args["data"].get_ref<const std::string&>(), aad));
  }
  state.SetBytesProcessed(state.iterations() * kSize);
}

// --- the value store

std::filesystem::path bench_dir() {
  const char* dir = std::getenv("MORVA_BENCH_DIR");
  return std::filesystem::path(dir && *dir ? dir : "/tmp") / ("morva-bench-dk-" + std::to_string(::getpid()));
}

void BM_Put(benchmark::State& state) {
  const auto value = random_bytes(kSize);
  FileStore store(bench_dir() / "store");
  for (auto _ : state)
    if (!store.put("value", value)) std::abort();
  std::filesystem::remove_all(bench_dir());
  state.SetBytesProcessed(state.iterations() * kSize);
}

void BM_PutBare(benchmark::State& state) {
  const auto value = random_bytes(kSize);
  const auto dir = bench_dir() / "bare";
  std::filesystem::create_directories(dir);
  const auto tmp = dir / ".value.tmp", path = dir / "value";
  for (auto _ : state) {
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, value.data(), value.size()) != static_cast<ssize_t>(value.size()) || ::fsync(fd) != 0)
      std::abort();
    ::close(fd);
    if (::rename(tmp.c_str(), path.c_str()) != 0) std::abort();
    int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::fsync(d);
    ::close(d);
  }
  std::filesystem::remove_all(bench_dir());
  state.SetBytesProcessed(state.iterations() * kSize);
}

BENCHMARK(BM_Wrap)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WrapBare)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Unwrap)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UnwrapBare)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WrapCommandKeyring)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WrapKeyringBare)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Put)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PutBare)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
