// Choosing where a download lands when its name and all 999 numbered names are taken: 1000
// metadata queries and a fresh UUID. The best case (the name is free) is one query.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include "shell/downloads.h"

namespace {

namespace stdfs = std::filesystem;

// A folder where `name` and "stem (1).ext" to "stem (999).ext" exist.
class CrowdedFolder {
 public:
  CrowdedFolder(const std::string& stem, const std::string& ext, int taken) {
    std::string pattern = (stdfs::temp_directory_path() / "morva-bench-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    if (taken > 0) std::ofstream(dir_ / (stem + ext)).put('x');
    for (int n = 1; n < taken; ++n) std::ofstream(dir_ / (stem + " (" + std::to_string(n) + ")" + ext)).put('x');
  }
  ~CrowdedFolder() {
    std::error_code ec;
    stdfs::remove_all(dir_, ec);
  }
  const stdfs::path& dir() const { return dir_; }

 private:
  stdfs::path dir_;
};

void BM_FreeName(benchmark::State& state) {
  const int taken = static_cast<int>(state.range(0));
  CrowdedFolder folder("quarterly report", ".pdf", taken);
  for (auto _ : state) {
    auto chosen = morva::downloads::free_destination(folder.dir(), "quarterly report.pdf");
    benchmark::DoNotOptimize(chosen);
  }
  state.counters["lookups"] = std::min(taken + 1, 1000);
}
// 0: free at once; 500: half way; 1000: every numbered name taken, the UUID fallback.
BENCHMARK(BM_FreeName)->Arg(0)->Arg(500)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
