// The app scheme's answer for a large embedded script, against the bare Brotli decoder on the
// same stream, into one reused buffer and into a fresh one per call (as an answer needs). The
// answer adds the lookup; it should stay within a few percent of the fresh-buffer decoder.

#include <benchmark/benchmark.h>
#include <brotli/decode.h>

#include <array>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "framework/assets.h"

namespace {

using morva::framework::AssetSource;
using morva::framework::AssetTable;
using morva::framework::EmbeddedAssets;
using morva::framework::OwnedAssetTable;

constexpr std::string_view kKey = "/_next/static/chunks/app.js";
constexpr std::size_t kScriptSize = 8 << 20;

// Minified-looking script from a seeded generator: keywords, browser API names, a pool of
// short identifiers with a skewed frequency, small numbers and string literals, with recurring
// statements mixed in, so that it compresses about as well as a real bundle (about 5:1).
std::string make_script(std::size_t size) {
  static constexpr std::array<std::string_view, 40> kWords{
      "function", "return", "const", "let", "var", "if", "else", "for", "while", "new", "this", "null",
      "undefined", "typeof", "async", "await", "Promise", "Object", "Array", "prototype", "length", "push",
      "map", "filter", "reduce", "then", "catch", "document", "window", "addEventListener", "createElement",
      "appendChild", "JSON", "parse", "stringify", "Symbol", "iterator", "default", "exports", "module"};
  static constexpr std::array<std::string_view, 16> kPunct{"(", ")", "{", "}", ";", ",", ".", "=", "=>", "===",
                                                          "&&", "||", "?", ":", "[", "]"};
  static constexpr std::string_view kAlpha = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_$";
  std::mt19937_64 rng(20240611);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  // Skewed towards the front, as minifiers give the shortest names to the most used.
  const auto pick = [&](std::size_t count) {
    const double u = unit(rng);
    return static_cast<std::size_t>(u * u * u * static_cast<double>(count));
  };
  std::vector<std::string> identifiers;
  for (std::size_t i = 0; i < 800; ++i) {
    std::string id;
    for (std::size_t n = 1 + i / 52 % 3; n > 0; --n) id += kAlpha[rng() % kAlpha.size()];
    identifiers.push_back(std::move(id));
  }
  const auto token = [&]() -> std::string {
    switch (rng() % 8) {
      case 0:
      case 1:
        return std::string(kWords[pick(kWords.size())]) + " ";
      case 2:
      case 3:
        return identifiers[pick(identifiers.size())];
      case 4:
        return std::to_string(pick(256));
      case 5:
        return "\"" + identifiers[pick(identifiers.size())] + "-" + std::string(kWords[pick(kWords.size())]) + "\"";
      default:
        return std::string(kPunct[pick(kPunct.size())]);
    }
  };
  std::vector<std::string> statements(4000);
  for (auto& statement : statements) {
    for (auto n = 4 + rng() % 20; n > 0; --n) statement += token();
  }
  std::string out;
  out.reserve(size + 1024);
  while (out.size() < size) out += unit(rng) < 0.1 ? statements[pick(statements.size())] : token();
  out.resize(size);
  return out;
}

struct Fixture {
  std::string script = make_script(kScriptSize);
  OwnedAssetTable owned = OwnedAssetTable::build({AssetSource::of(std::string(kKey), script),
                                                  AssetSource::of("/index.html", "<p>root</p>")})
                              .value();
  EmbeddedAssets assets{owned.table()};
  std::span<const std::uint8_t> stream = owned.table().stream(*owned.table().find_file(kKey));

  Fixture() {
    std::fprintf(stderr, "[bench] %zu bytes of script, %zu compressed\n", script.size(), stream.size());
  }
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

bool decode_into(const Fixture& f, std::uint8_t* out) {
  std::size_t size = f.script.size();
  const bool ok = BrotliDecoderDecompress(f.stream.size(), f.stream.data(), &size, out) == BROTLI_DECODER_RESULT_SUCCESS;
  benchmark::DoNotOptimize(out);
  benchmark::ClobberMemory();
  return ok;
}

// The output is not zero-filled first: the decoder writes every byte of it.
void BM_BareDecoder(benchmark::State& state) {
  const Fixture& f = fixture();
  const auto out = std::make_unique_for_overwrite<std::uint8_t[]>(f.script.size());
  for (auto _ : state) {
    if (!decode_into(f, out.get())) {
      state.SkipWithError("the stream does not decode");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.script.size()));
}

void BM_BareDecoderFreshBuffer(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    const auto out = std::make_unique_for_overwrite<std::uint8_t[]>(f.script.size());
    if (!decode_into(f, out.get())) {
      state.SkipWithError("the stream does not decode");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.script.size()));
}

void BM_EmbeddedGet(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    auto bytes = f.assets.get(kKey);
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.script.size()));
}

void BM_LookupPage(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    auto answer = morva::framework::lookup_page(f.assets, kKey);
    benchmark::DoNotOptimize(answer);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.script.size()));
}

void BM_ServeEmbedded(benchmark::State& state) {
  const Fixture& f = fixture();
  const std::optional<std::string> policy = "default-src 'self'; script-src 'self'";
  const morva::framework::SchemeRequest request{.url = "app://localhost" + std::string(kKey) + "?v=1"};
  for (auto _ : state) {
    auto response = morva::framework::serve_embedded(f.assets, policy, request);
    benchmark::DoNotOptimize(response);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.script.size()));
}

BENCHMARK(BM_BareDecoder)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareDecoderFreshBuffer)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EmbeddedGet)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LookupPage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ServeEmbedded)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
