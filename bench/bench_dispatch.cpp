// One page call's access check plus the command lookup, as the bridge does them for every call.
// Reports the allocations made per call (expected: none).

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "config/acl.h"
#include "shell/commands.h"

namespace {
std::atomic<std::size_t> allocations{0};
}

// The replacements pair malloc with free; g++ only sees "new" meeting "free".
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

const morva::framework::AccessTable& table() {
  static const auto t = *morva::acl::access_table();
  return t;
}

void run(benchmark::State& state, std::string_view cmd, std::string_view window) {
  const auto& t = table();
  std::size_t before = allocations.load();
  for (auto _ : state) {
    bool ok = t.allows(cmd, window, window, "app://localhost");
    const auto* found = morva::commands::find(cmd);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(found);
  }
  state.counters["allocs/call"] =
      benchmark::Counter(static_cast<double>(allocations.load() - before) / static_cast<double>(state.iterations()));
}

void BM_AllowedOwnCommand(benchmark::State& s) { run(s, "leave_app", "main"); }
void BM_AllowedFromDocWindow(benchmark::State& s) { run(s, "share_kit", "doc-docs-1234567890"); }
void BM_RefusedUnknownName(benchmark::State& s) { run(s, "no_such_command_at_all", "main"); }
void BM_FrameworkCommand(benchmark::State& s) { run(s, "plugin:window|internal_toggle_maximize", "doc-sheets-1"); }

BENCHMARK(BM_AllowedOwnCommand);
BENCHMARK(BM_AllowedFromDocWindow);
BENCHMARK(BM_RefusedUnknownName);
BENCHMARK(BM_FrameworkCommand);

}  // namespace

BENCHMARK_MAIN();
