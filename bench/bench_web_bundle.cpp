// Answers of the app-scheme server from a downloaded front end, against reading the same file
// with plain read() into a buffer of its size, and against the embedded front end's answer.
// Aim: the large asset at no less than 0.8 times the bare read.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "support/test_app.h"
#include "web_bundle/protocol.h"
#include "web_bundle/store.h"

namespace {

namespace stdfs = std::filesystem;
using morva::framework::SchemeRequest;

constexpr const char* kVersion = "2027.1.1-1";
constexpr std::size_t kLargeSize = 6 << 20;

// One app with a downloaded front end holding a 6 MiB script and a small page with two inline
// scripts.
struct Fixture {
  Fixture() {
    dir = *app.app().data_dir() / "web-bundles";
    const stdfs::path bundle = dir / kVersion;
    stdfs::create_directories(bundle / "assets");
    std::string large(kLargeSize, '\0');
    std::mt19937 rng(7);
    for (auto& c : large) c = static_cast<char>('a' + rng() % 26);
    std::ofstream(bundle / "assets" / "app.js", std::ios::binary) << large;
    std::ofstream(bundle / "index.html")
        << "<!doctype html><html><head><title>Drov</title><script>window.__BOOT__=1</script></head><body>"
        << std::string(2000, 'x') << "<script type=module>import('/assets/app.js')</script></body></html>";
    std::ofstream(dir / "current") << kVersion;
    app.app().manage(std::make_shared<morva::web_bundle::WebBundle>(
        morva::web_bundle::Store(dir, std::string(morva::web_bundle::kBakedVersion), morva::web_bundle::kMaxTotal,
                                 morva::web_bundle::kMaxFile),
        morva::web_bundle::Config{}));
  }
  morva::testing::TestApp app;
  stdfs::path dir;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void answer(benchmark::State& state, const char* url) {
  auto& app = fixture().app.app();
  SchemeRequest request;
  request.url = url;
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto response = morva::web_bundle::respond(app, request);
    bytes += response.body.size();
    benchmark::DoNotOptimize(response);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void BM_BundleLargeAsset(benchmark::State& state) { answer(state, "app://localhost/assets/app.js"); }
void BM_BundleSmallPage(benchmark::State& state) { answer(state, "app://localhost/"); }

// The same file with nothing but open, fstat, one buffer and read.
void BM_PlainRead(benchmark::State& state) {
  const auto path = fixture().dir / kVersion / "assets" / "app.js";
  std::size_t bytes = 0;
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    ::fstat(fd, &st);
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    while (done < buffer.size()) {
      const ssize_t n = ::read(fd, buffer.data() + done, buffer.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    bytes += done;
    benchmark::DoNotOptimize(buffer);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

// Today's embedded answer for the main page, with no downloaded front end active.
void BM_EmbeddedPage(benchmark::State& state) {
  static morva::testing::TestApp app;
  SchemeRequest request;
  request.url = "app://localhost/";
  for (auto _ : state) benchmark::DoNotOptimize(morva::web_bundle::respond(app.app(), request));
}

BENCHMARK(BM_BundleLargeAsset)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BundleSmallPage)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EmbeddedPage)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
