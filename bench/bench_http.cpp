// The two shapes an HTTP client on libcurl can take here, on loopback: easy handles performed
// on the runtime's blocking pool (what http_client does), and the multi interface driving
// every transfer from one thread. 200 small requests, four at a time, and one 50 MiB body.
// The multi side runs on curl_multi_poll, the least it could cost: driven by asio sockets
// and timers it would only add work.

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>
#include <future>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include "framework/runtime.h"
#include "net/http_client.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr int kSmallRequests = 200;
constexpr int kInFlight = 4;
constexpr std::size_t kBig = 50u << 20;

// Keep-alive HTTP/1.1 server: "/big" answers 50 MiB, anything else 64 bytes.
class LoopbackServer {
 public:
  LoopbackServer() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}), big_(kBig, 'b') {
    asio::co_spawn(io_, accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~LoopbackServer() {
    io_.stop();
    thread_.join();
  }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + std::string(path);
  }

 private:
  asio::awaitable<void> accept() {
    for (;;) asio::co_spawn(io_, serve(co_await acceptor_.async_accept(asio::use_awaitable)), asio::detached);
  }
  asio::awaitable<void> serve(tcp::socket socket) {
    std::string in;
    const std::string small(64, 's');
    try {
      for (;;) {
        std::size_t n = co_await asio::async_read_until(socket, asio::dynamic_buffer(in), "\r\n\r\n", asio::use_awaitable);
        bool big = in.starts_with("GET /big ");
        in.erase(0, n);
        const std::string& body = big ? big_ : small;
        std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
        std::array<asio::const_buffer, 2> out{asio::buffer(head), asio::buffer(body)};
        co_await asio::async_write(socket, out, asio::use_awaitable);
      }
    } catch (const std::exception&) {
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::string big_;
  std::thread thread_;
};

LoopbackServer& server() {
  static LoopbackServer s;
  return s;
}

struct Batch {
  explicit Batch(int count) : left(count) {}
  std::atomic<int> left;
  std::atomic<int> failed{0};
  std::promise<void> done;
};

// A function, not a coroutine lambda: a lambda's captures live in its closure, which is gone
// by the time the task runs. Each task holds the batch, as the last one may still be inside
// set_value when the waiter wakes.
asio::awaitable<void> fetch_one(morva::framework::Runtime& runtime, std::shared_ptr<const morva::http_client::Client> client,
                                morva::http_client::Request request, std::shared_ptr<Batch> batch) {
  auto answer = co_await morva::http_client::fetch(runtime, std::move(client), std::move(request));
  if (!answer || answer->status != 200) ++batch->failed;
  if (--batch->left == 0) batch->done.set_value();
}

void easy_on_pool(benchmark::State& state, std::string path, int count) {
  auto client = morva::http_client::Client::make({}).value();
  morva::framework::Runtime runtime(2, kInFlight);
  morva::http_client::Request request;
  request.url = server().url(path);
  request.max_body = kBig;
  for (auto _ : state) {
    auto batch = std::make_shared<Batch>(count);
    auto finished = batch->done.get_future();
    for (int i = 0; i < count; ++i) runtime.spawn(fetch_one(runtime, client, request, batch));
    finished.wait();
    if (batch->failed) state.SkipWithError("a request failed");
  }
  runtime.shutdown();
  state.SetItemsProcessed(state.iterations() * count);
}

// Keeps the body, as the client does.
std::size_t keep(char* data, std::size_t size, std::size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

void multi_poll(benchmark::State& state, std::string path, int count) {
  std::string url = server().url(path);
  CURLM* multi = curl_multi_init();
  for (auto _ : state) {
    std::vector<CURL*> easies;
    std::vector<std::string> bodies(count);
    for (int i = 0; i < count; ++i) {
      CURL* e = curl_easy_init();
      curl_easy_setopt(e, CURLOPT_URL, url.c_str());
      curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, keep);
      curl_easy_setopt(e, CURLOPT_WRITEDATA, &bodies[i]);
      curl_easy_setopt(e, CURLOPT_PROXY, "");
      curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
      easies.push_back(e);
    }
    // Four in flight: a finished transfer makes room for the next.
    int added = 0, running = 0;
    for (; added < std::min(count, kInFlight); ++added) curl_multi_add_handle(multi, easies[added]);
    do {
      curl_multi_perform(multi, &running);
      int queued = 0;
      while (CURLMsg* m = curl_multi_info_read(multi, &queued)) {
        if (m->msg != CURLMSG_DONE) continue;
        if (m->data.result != CURLE_OK) state.SkipWithError("a request failed");
        curl_multi_remove_handle(multi, m->easy_handle);
        if (added < count) {
          curl_multi_add_handle(multi, easies[added++]);
          ++running;
        }
      }
      if (running) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    } while (running);
    for (CURL* e : easies) curl_easy_cleanup(e);
  }
  curl_multi_cleanup(multi);
  state.SetItemsProcessed(state.iterations() * count);
}

void BM_EasyOnPool_200Small(benchmark::State& s) { easy_on_pool(s, "/small", kSmallRequests); }
void BM_Multi_200Small(benchmark::State& s) { multi_poll(s, "/small", kSmallRequests); }
void BM_EasyOnPool_50MiB(benchmark::State& s) { easy_on_pool(s, "/big", 1); }
void BM_Multi_50MiB(benchmark::State& s) { multi_poll(s, "/big", 1); }

BENCHMARK(BM_EasyOnPool_200Small)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Multi_200Small)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EasyOnPool_50MiB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Multi_50MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
