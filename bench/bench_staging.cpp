// Staging a large front-end archive (about 200 MiB, 600 MiB unpacked, a few thousand files)
// against `sha256sum` plus `unzip` of the same archive, in the same run. Aim: no slower.
//
//   build/release/bench/bench_staging [--benchmark_repetitions=3]
//
// The archive is made once in a temporary folder (MORVA_BENCH_DIR, else /tmp) and removed at
// the end; it needs about 1.5 GiB of free space while the benchmark runs.

#include <benchmark/benchmark.h>
#include <unistd.h>
#include <zip.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "base/fs.h"
#include "crypto/sha256.h"
#include "web_bundle/store.h"

namespace {

namespace stdfs = std::filesystem;

constexpr int kFiles = 3000;
constexpr std::size_t kFileSize = 200 * 1024;  // 3000 of them: about 600 MiB unpacked

stdfs::path work_dir() {
  const char* dir = std::getenv("MORVA_BENCH_DIR");
  return stdfs::path(dir && *dir ? dir : "/tmp") / ("morva-bench-staging-" + std::to_string(::getpid()));
}

// Files that deflate about 3:1, as minified scripts and source maps do: a random walk over a
// small vocabulary.
std::string file_content(std::mt19937_64& rng) {
  static const char* kWords[] = {"function", "return", "const", "this", "value", "=>", "(", ")", "{", "}",
                                 ";", "push", "map", "then", "await", "new", "null", "length", ",", "."};
  std::string out;
  out.reserve(kFileSize + 16);
  while (out.size() < kFileSize) {
    if (rng() % 4 == 0) {
      out += static_cast<char>('a' + rng() % 26);
      out += static_cast<char>('a' + rng() % 26);
      out += static_cast<char>('0' + rng() % 10);
    } else {
      out += kWords[rng() % std::size(kWords)];
    }
    out += ' ';
  }
  out.resize(kFileSize);
  return out;
}

struct Archive {
  Archive() {
    stdfs::create_directories(dir);
    const auto path = dir / "bundle.zip";
    int error = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    std::mt19937_64 rng(11);
    std::vector<std::string> contents;
    contents.reserve(kFiles + 1);
    contents.push_back("<!doctype html><p>bench");
    zip_file_add(z, "index.html", zip_source_buffer(z, contents.back().data(), contents.back().size(), 0), 0);
    for (int i = 0; i < kFiles; ++i) {
      contents.push_back(file_content(rng));
      const std::string name = "assets/" + std::to_string(i % 50) + "/chunk-" + std::to_string(i) + ".js";
      zip_file_add(z, name.c_str(), zip_source_buffer(z, contents.back().data(), contents.back().size(), 0), 0);
    }
    zip_close(z);
    auto text = morva::fs::read_file(path, 1ull << 32);
    bytes.assign(text->begin(), text->end());
    static constexpr char kHex[] = "0123456789abcdef";
    for (auto b : morva::sha256::digest(bytes)) {
      sha256 += kHex[b >> 4];
      sha256 += kHex[b & 15];
    }
  }
  ~Archive() { stdfs::remove_all(dir); }

  stdfs::path dir = work_dir();
  std::vector<std::uint8_t> bytes;
  std::string sha256;
};

Archive& archive() {
  static Archive a;
  return a;
}

void BM_Stage(benchmark::State& state) {
  auto& a = archive();
  const auto root = a.dir / "web-bundles";
  morva::web_bundle::Manifest manifest;
  manifest.sha256 = a.sha256;
  int round = 0;
  for (auto _ : state) {
    manifest.version = "2027.1.1-" + std::to_string(++round);
    morva::web_bundle::Store store(root, "2026.12.11-8", morva::web_bundle::kMaxTotal, morva::web_bundle::kMaxFile);
    if (!store.stage(manifest, a.bytes)) state.SkipWithError("staging failed");
    state.PauseTiming();
    stdfs::remove_all(root);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(a.bytes.size()) * state.iterations());
  state.counters["zip_MiB"] = static_cast<double>(a.bytes.size()) / (1 << 20);
}

void BM_Sha256sumAndUnzip(benchmark::State& state) {
  auto& a = archive();
  const auto out = a.dir / "unzipped";
  const std::string command = "sha256sum '" + (a.dir / "bundle.zip").string() + "' >/dev/null && unzip -q -o '" +
                              (a.dir / "bundle.zip").string() + "' -d '" + out.string() + "'";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("sha256sum or unzip failed");
    state.PauseTiming();
    stdfs::remove_all(out);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(a.bytes.size()) * state.iterations());
}

BENCHMARK(BM_Stage)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Sha256sumAndUnzip)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
