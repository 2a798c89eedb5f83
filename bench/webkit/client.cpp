// The desktop client with one command more, "bench_echo", which answers with its own payload
// (JSON or raw bytes), so run.py can time the bridge against the minimal program's bare scheme.
// With MORVA_BENCH_WS_PORT the API host is routed to run.py's websocket test server.
// Everything else is the product's start-up: the same builder, context, access table (plus the
// one grant) and GTK backend. MORVA_BENCH_SETTINGS names a release settings override (run.py
// routes the API host to its loopback server and trusts that server's CA). Each
// "cloud_api_bytes" call writes its time from the call to the frame in hand to stderr, so
// run.py can tell the native share of a cloud answer from WebKit's.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>
#include <variant>
#include <vector>

#include "config/acl.h"
#include "framework/app.h"
#include "framework/assets.h"
#include "platform/gtk/platform.h"
#include "shell/commands.h"
#include "shell/run.h"

namespace {

using namespace morva;

constexpr std::string_view kMainOnly[] = {"main"};

// The product's cloud_api_bytes, with its time written out.
boost::asio::awaitable<void> timed_cloud_api_bytes(framework::App& app, framework::InvokeRequest call,
                                                   framework::Responder responder) {
  static const auto product = std::get<framework::Command::Async>(commands::find("cloud_api_bytes")->run);
  const auto start = std::chrono::steady_clock::now();
  framework::Responder timed(call.cmd, [responder, start](framework::InvokeResponse r) {
    auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::fprintf(stderr, "[bench] native %.1f ms\n", ms);
    if (r.kind == framework::InvokeResponse::Kind::Bytes) responder.resolve_bytes(std::move(r.bytes));
    else responder.reject(std::move(r.json));
  });
  co_await product(app, std::move(call), std::move(timed));
}

void echo(framework::App&, const framework::InvokeRequest& call, const framework::Responder& responder) {
  // The payload is moved, not copied, as a command that keeps it would: the request is the
  // framework's own, made for this call and dropped after it.
  auto& payload = const_cast<framework::Payload&>(call.payload);
  if (auto* bytes = std::get_if<framework::Bytes>(&payload)) {
    responder.resolve_bytes(std::move(*bytes));
  } else {
    responder.resolve(std::move(std::get<Json>(payload)));
  }
}

// The product's table with the echo added and cloud_api_bytes timed.
std::vector<framework::Command> bench_commands() {
  std::vector<framework::Command> table;
  for (const auto& c : commands::all())
    if (c.name != "cloud_api_bytes") table.push_back(c);
  table.push_back({"cloud_api_bytes", timed_cloud_api_bytes});
  table.push_back({"bench_echo", echo});
  return table;
}

// The product's grants and the echo for the main window.
std::shared_ptr<const framework::Authority> with_echo() {
  std::vector<framework::GrantDef> allowed(acl::allowed().begin(), acl::allowed().end());
  allowed.push_back({.key = "bench_echo", .windows = kMainOnly});
  auto access = framework::AccessTable::build(allowed, acl::denied(), true);
  if (!access) return nullptr;
  return std::make_shared<const framework::Authority>(acl::manifest_table(), std::move(*access));
}

}  // namespace

int main(int argc, char** argv) {
  framework::remember_command_line(argc, argv);
  auto platform = gtk::make_platform(argc, argv);
  run::Options options;
  if (const char* settings = std::getenv("MORVA_BENCH_SETTINGS")) options.settings_file = settings;
  auto context = run::build_context(framework::embedded_asset_table(), options);
  auto authority = with_echo();
  if (!platform || !context || !authority) {
    std::fputs("[bench] cannot start\n", stderr);
    return 1;
  }
  context->startup.authority = std::move(authority);
  // The websocket bench: the API host goes to run.py's test server, whose CA is trusted.
  if (const char* port = std::getenv("MORVA_BENCH_WS_PORT")) {
    context->settings.resolve["api.drov.example:443"] = {"127.0.0.1", static_cast<std::uint16_t>(std::atoi(port))};
    if (const char* ca = std::getenv("MORVA_BENCH_WS_CA")) context->settings.extra_ca_file = ca;
  }
  auto builder = run::make_builder();
  builder.commands(bench_commands());
  auto app = builder.build(std::move(context->startup), *platform);
  if (!app) {
    std::fprintf(stderr, "[bench] %s\n", app.error().text.c_str());
    return 1;
  }
  (*app)->manage(std::make_shared<release_settings::ReleaseSettings>(std::move(context->settings)));
  return (*app)->run(run::on_run_event);
}
