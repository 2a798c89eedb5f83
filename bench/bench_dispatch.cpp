// One page call as the bridge makes it, without the desktop: the access check and the command
// lookup alone, then the whole call through App::handle_invoke with a Responder whose answer is
// written out as the bridge writes it. Reports the allocations made per call.
// The core is a small part of a desktop call; where the rest goes is in README.md.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <new>
#include <sstream>

#include "config/acl.h"
#include "framework/app.h"
#include "framework/assets.h"
#include "framework/builder.h"
#include "platform/headless/headless.h"
#include "support/fake_keyring.h"
#include "shell/commands.h"
#include "shell/run.h"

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

using morva::Json;
using morva::framework::PageCall;
using morva::framework::InvokeResponse;
using morva::framework::Responder;

void count_allocations(benchmark::State& state, std::size_t before) {
  state.counters["allocs/call"] =
      benchmark::Counter(static_cast<double>(allocations.load() - before) / static_cast<double>(state.iterations()));
}

const morva::framework::AccessTable& table() {
  static const auto t = *morva::acl::access_table();
  return t;
}

void check_and_lookup(benchmark::State& state, std::string_view cmd, std::string_view window) {
  const auto& t = table();
  const std::size_t before = allocations.load();
  for (auto _ : state) {
    bool ok = t.allows(cmd, window, window, "app://localhost");
    const auto* found = morva::commands::find(cmd);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(found);
  }
  count_allocations(state, before);
}

void BM_AllowedOwnCommand(benchmark::State& s) { check_and_lookup(s, "leave_app", "main"); }
void BM_AllowedFromDocWindow(benchmark::State& s) { check_and_lookup(s, "share_kit", "doc-docs-1234567890"); }
void BM_RefusedUnknownName(benchmark::State& s) { check_and_lookup(s, "no_such_command_at_all", "main"); }
void BM_FrameworkCommand(benchmark::State& s) { check_and_lookup(s, "plugin:window|internal_toggle_maximize", "doc-sheets-1"); }

BENCHMARK(BM_AllowedOwnCommand);
BENCHMARK(BM_AllowedFromDocWindow);
BENCHMARK(BM_RefusedUnknownName);
BENCHMARK(BM_FrameworkCommand);

// The product's application on the scripted desktop, with the product's command table.
struct Application {
  std::istringstream in;
  std::ostringstream out;
  std::unique_ptr<morva::headless::HeadlessPlatform> platform;
  std::shared_ptr<morva::framework::App> app;

  Application() {
    platform = std::make_unique<morva::headless::HeadlessPlatform>(std::vector<std::string>{}, in, out,
                                                                   std::make_unique<morva::testing::FakeKeyring>());
    auto context = morva::run::build_context(morva::framework::embedded_asset_table(), {});
    if (!context) throw std::runtime_error(context.error().text);
    morva::framework::Builder builder;
    builder.commands(morva::commands::all());
    auto built = builder.build(std::move(context->startup), *platform);
    if (!built) throw std::runtime_error(built.error().text);
    app = std::move(*built);
  }
};

Application& application() {
  static Application a;
  return a;
}

// A call as the bridge builds it from a fetch: the engine's headers, a small JSON body.
PageCall page_call(std::string cmd, std::string window) {
  PageCall call;
  call.cmd = std::move(cmd);
  const std::string body = R"({"cmd":"message","id":7,"text":"hello there","tags":["a","b"]})";
  call.body.assign(body.begin(), body.end());
  call.headers = {{"user-agent", "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko)"},
                  {"referer", "app://localhost/channel/"},
                  {"origin", "app://localhost"},
                  {"accept", "*/*"},
                  {"content-type", "application/json"}};
  call.window = window;
  call.webview = std::move(window);
  call.origin = "app://localhost";
  return call;
}

// Each iteration copies the call (the bridge builds a fresh one per request), decodes it when
// the caller may make it, answers through a Responder and writes the answer out as the bridge
// does.
void whole_call(benchmark::State& state, std::string cmd, std::string window) {
  auto& app = *application().app;
  const PageCall call = page_call(std::move(cmd), std::move(window));
  std::size_t written = 0;
  const std::size_t before = allocations.load();
  for (auto _ : state) {
    PageCall copy = call;
    std::string name = copy.cmd;
    app.handle_invoke(std::move(copy), Responder(std::move(name), [&written](InvokeResponse response) {
                        written += morva::dump_json(response.json).size();
                      }));
  }
  benchmark::DoNotOptimize(written);
  count_allocations(state, before);
}

void BM_WholeCallOwnCommand(benchmark::State& s) { whole_call(s, "leave_app", "main"); }
void BM_WholeCallRefused(benchmark::State& s) { whole_call(s, "leave_app", "settings"); }
void BM_WholeCallUnknownName(benchmark::State& s) { whole_call(s, "no_such_command_at_all", "main"); }

BENCHMARK(BM_WholeCallOwnCommand);
BENCHMARK(BM_WholeCallRefused);
BENCHMARK(BM_WholeCallUnknownName);

}  // namespace

BENCHMARK_MAIN();
