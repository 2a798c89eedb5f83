// The HTTP client's `fetch` (curl's multi interface driven from the runtime's io_context, asio
// watching the sockets and the timer) against the least the multi interface can cost: one
// thread on curl_multi_poll. On loopback: 200 small requests, four at a time, and one 50 MiB
// body.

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

#include "task/runtime.h"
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
// set_value when the waiter wakes. One task makes `count` requests one after another.
asio::awaitable<void> fetch_some(morva::task::Runtime& runtime, std::shared_ptr<const morva::http_client::Client> client,
                                 morva::http_client::Request request, int count, std::shared_ptr<Batch> batch) {
  for (int i = 0; i < count; ++i) {
    auto answer = co_await morva::http_client::fetch(runtime, client, request);
    if (!answer || answer->status != 200) ++batch->failed;
  }
  if (--batch->left == 0) batch->done.set_value();
}

void client_fetch(benchmark::State& state, std::string path, int count) {
  auto client = morva::http_client::Client::make({}).value();
  morva::task::Runtime runtime(2, 1);
  morva::http_client::Request request;
  request.url = server().url(path);
  request.max_body = kBig;
  const int tasks = std::min(count, kInFlight);
  for (auto _ : state) {
    auto batch = std::make_shared<Batch>(tasks);
    auto finished = batch->done.get_future();
    for (int i = 0; i < tasks; ++i)
      runtime.spawn(fetch_some(runtime, client, request, count / tasks + (i < count % tasks ? 1 : 0), batch));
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

void BM_Fetch_200Small(benchmark::State& s) { client_fetch(s, "/small", kSmallRequests); }
void BM_Multi_200Small(benchmark::State& s) { multi_poll(s, "/small", kSmallRequests); }
void BM_Fetch_50MiB(benchmark::State& s) { client_fetch(s, "/big", 1); }
void BM_Multi_50MiB(benchmark::State& s) { multi_poll(s, "/big", 1); }

BENCHMARK(BM_Fetch_200Small)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Multi_200Small)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Fetch_50MiB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Multi_50MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
