// 200 identity requests whose answers change no cookie against 200 of the same requests on the
// API target, each the whole "cloud_api_bytes" call through App::handle_invoke, against one
// loopback HTTPS peer. The identity road adds the restored client, the Cookie header before
// and after, and no reseal (nothing changed). Aim: identity at most 1.1x the API target.

#include <benchmark/benchmark.h>

#include <filesystem>

#include "cloud/app_service.h"
#include "config/http_settings.h"
#include "config/release_settings.h"
#include "identity/identity_http.h"
#include "support/invoke.h"
#include "support/peer_server.h"

namespace {

using namespace morva;

constexpr int kRequests = 200;

struct Fixture {
  std::filesystem::path tls = std::filesystem::temp_directory_path() / ("morva-bench-id-" + std::to_string(getpid()));
  test::PeerServer peer{tls};
  testing::TestApp t{run::make_builder()};

  Fixture() {
    auto settings = std::make_shared<release_settings::ReleaseSettings>();
    settings->web_domain = "drov.example";
    settings->work_web_domain = "drov-work.example";
    settings->identity_origin = "https://id.drov.example";
    const auto port = static_cast<std::uint16_t>(peer.https_port);
    settings->resolve["api.drov.example:443"] = {"127.0.0.1", port};
    settings->resolve["id.drov.example:443"] = {"127.0.0.1", port};
    settings->extra_ca_file = peer.ca_file;
    t.app().manage(settings);

    app_service::MorvaAppService::Binding binding{{settings->web_domain, settings->work_web_domain},
                                                  http_settings::client_options(*settings), &t.app().clock()};
    auto service = std::make_shared<app_service::MorvaAppService>(std::move(binding));
    if (!service->set_mode(app_service::AppMode::Cloud, {})) throw std::runtime_error("no binding");
    t.app().manage(service);
    t.app().manage(identity_http::IdentityState::create(t.app()).value());
    // A cookie set once, then answers that leave it as it is.
    peer.route("/pq/0rtt", 200, nlohmann::json::array({nlohmann::json::array({"Set-Cookie", "sid=1; Path=/; Secure"})}));
    peer.route("/pq/batch", 200, nlohmann::json::array(), std::string(512, 'r'));
    call("identity", "/pq/0rtt");
  }
  ~Fixture() { std::filesystem::remove_all(tls); }

  void call(std::string_view target, std::string_view path = "/pq/batch") {
    auto req = testing::request("cloud_api_bytes");
    req.payload = framework::Bytes(256, 'b');
    req.headers.set("morva-request", R"({"method":"POST","path":")" + std::string(path) + R"(","target":")" +
                                         std::string(target) + R"("})");
    auto answer = testing::invoke(t, std::move(req));
    if (answer.kind != framework::InvokeResponse::Kind::Bytes) throw std::runtime_error(answer.json.dump());
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void run(benchmark::State& state, std::string_view target) {
  auto& f = fixture();
  for (auto _ : state)
    for (int i = 0; i < kRequests; ++i) f.call(target);
}

void BM_ApiTarget(benchmark::State& state) { run(state, "api"); }
void BM_IdentityTarget(benchmark::State& state) { run(state, "identity"); }

BENCHMARK(BM_ApiTarget)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(5)->UseRealTime();
BENCHMARK(BM_IdentityTarget)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(5)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
