#include "cloud/ws_bridge.h"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/base64.h"
#include "framework/args.h"

namespace morva::ws_bridge {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using app_service::MorvaAppService;

// ---------------------------------------------------------------------------------------------
// The outgoing queue.

Queue::Sender::Sender(std::shared_ptr<Queue> q) : q_(std::move(q)) {
  if (q_) q_->add_sender();
}

Queue::Sender& Queue::Sender::operator=(Sender&& other) noexcept {
  if (this != &other) {
    if (q_) q_->drop_sender();
    q_ = std::move(other.q_);
  }
  return *this;
}

Queue::Sender::~Sender() {
  if (q_) q_->drop_sender();
}

Queue::Put Queue::Sender::try_put(WsMessage m) const { return q_ ? q_->put(std::move(m)) : Put::closed; }

Queue::Queue(std::size_t capacity, ws_client::Strand strand)
    : strand_(strand), signal_(strand), capacity_(capacity) {}

void Queue::wake() {
  asio::post(strand_, [self = shared_from_this()] { self->signal_.cancel(); });
}

Queue::Put Queue::put(WsMessage m) {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return Put::closed;
    if (items_.size() >= capacity_) return Put::full;
    items_.push_back(std::move(m));
  }
  wake();
  return Put::ok;
}

void Queue::add_sender() {
  std::lock_guard lock(mu_);
  ++senders_;
}

void Queue::drop_sender() {
  bool last = false;
  {
    std::lock_guard lock(mu_);
    last = --senders_ == 0;
  }
  if (last) wake();
}

void Queue::stop_taking() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  items_.clear();
}

// g++ 12 pairs asio's frame allocator with the wrong delete in these frames and warns; the
// allocator and its delete are asio's own matching pair.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

asio::awaitable<std::optional<WsMessage>> Queue::next() {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (!items_.empty()) {
        WsMessage m = std::move(items_.front());
        items_.pop_front();
        co_return m;
      }
      if (senders_ == 0) co_return std::nullopt;
    }
    // A put after the check above posts its wake-up behind this wait: none is lost.
    signal_.expires_at(asio::steady_timer::time_point::max());
    beast::error_code ec;
    co_await signal_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

// ---------------------------------------------------------------------------------------------
// The tasks of one link.

struct LinkTasks {
  LinkTasks(std::shared_ptr<ws_client::Connection> c, framework::Clock& k) : conn(std::move(c)), clock(k) {}
  std::shared_ptr<ws_client::Connection> conn;
  framework::Clock& clock;

  // Guards the reader's voice: an aborted reader emits nothing and puts nothing more.
  std::mutex mu;
  bool reader_aborted = false;
  std::optional<Queue::Sender> reader_tx;

  std::atomic<bool> writer_done{false};

  // Hands `out` to the page unless the reader was aborted.
  void emit_if_live(const PageEmitter& emit, const WsOut& out) {
    std::lock_guard lock(mu);
    if (!reader_aborted) emit(out);
  }
};

void ReaderHandle::abort() const {
  std::lock_guard lock(tasks->mu);
  tasks->reader_aborted = true;
  tasks->reader_tx.reset();
  // The read in flight ends when the writer's close does, or with the grace's stop.
}

bool WriterHandle::finished() const { return tasks->writer_done; }
void WriterHandle::abort() const { tasks->conn->kill_soon(); }

PageEmitter page_emitter(framework::App& app) {
  return [app = app.weak_from_this()](const WsOut& out) {
    auto a = app.lock();
    if (!a) return;
    if (const auto* status = std::get_if<WsStatus>(&out)) {
      OrderedJson payload = OrderedJson::object();
      payload["conn"] = status->conn;
      payload["status"] = status->status;
      a->emit("morva://ws-status", payload);
    } else if (const auto* text = std::get_if<WsText>(&out)) {
      a->emit("morva://ws", OrderedJson(text->text));
    } else if (const auto* binary = std::get_if<WsBinary>(&out)) {
      a->emit("morva://ws-bin", OrderedJson(base64::encode(binary->bytes)));
    }
  };
}

namespace {

// Stops a link taken out of the slot: the reader at once and silently, the writer once it has
// sent what is queued and closed, or after the grace.
void end_link(std::shared_ptr<WsLink> link) {
  link->reader.abort();
  link->tx = Queue::Sender();
  auto& tasks = *link->writer.tasks;
  if (!tasks.writer_done) ws_client::Deadline::arm(tasks.conn, tasks.clock, tasks.clock.now() + kCloseGrace);
}

asio::awaitable<void> writer(std::shared_ptr<LinkTasks> t, std::shared_ptr<Queue> queue) {
  auto& ws = t->conn->stream;
  beast::error_code ec;
  for (;;) {
    auto m = co_await queue->next();
    if (!m) break;
    if (m->kind == WsMessage::Kind::Text) {
      ws.text(true);
      co_await ws.async_write(asio::buffer(m->data), asio::redirect_error(asio::use_awaitable, ec));
    } else {
      co_await ws.async_pong(websocket::ping_data(m->data), asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec) break;
  }
  queue->stop_taking();
  // A close the peer leaves unanswered is not waited for beyond the grace.
  auto bound = ws_client::Deadline::arm(t->conn, t->clock, t->clock.now() + kCloseGrace);
  co_await ws.async_close(websocket::close_code::normal, asio::redirect_error(asio::use_awaitable, ec));
  bound->disarm();
  t->writer_done = true;
}

asio::awaitable<void> reader(std::shared_ptr<LinkTasks> t, PageEmitter emit,
                             std::shared_ptr<MorvaAppService::WsSlot> slot, std::uint64_t conn,
                             std::chrono::steady_clock::duration idle) {
  t->emit_if_live(emit, WsStatus{conn, "connected"});
  auto& ws = t->conn->stream;
  auto& clock = t->clock;
  auto silence = ws_client::Deadline::arm(t->conn, clock, clock.now() + idle);
  // Control frames count as frames; a ping gets its pong through the queue, and one that
  // cannot be queued ends the link. Weak: the stream that keeps this callback is the link's.
  ws.control_callback([weak = std::weak_ptr<LinkTasks>(t), silence, idle](websocket::frame_type kind,
                                                                           beast::string_view payload) {
    auto tasks = weak.lock();
    if (!tasks) return;
    silence->move_to(tasks->clock.now() + idle);
    if (kind != websocket::frame_type::ping) return;
    std::lock_guard lock(tasks->mu);
    if (tasks->reader_aborted || !tasks->reader_tx) return;
    auto put = tasks->reader_tx->try_put({WsMessage::Kind::Pong, std::string(payload.data(), payload.size())});
    if (put != Queue::Put::ok) tasks->conn->kill_soon();
  });

  beast::flat_buffer buffer;
  for (;;) {
    beast::error_code ec;
    co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;  // peer close, end of stream, read error, silence or a pong that found no room
    silence->move_to(clock.now() + idle);
    auto data = buffer.cdata();
    std::string_view bytes(static_cast<const char*>(data.data()), data.size());
    if (ws.got_text()) {
      t->emit_if_live(emit, WsText{bytes});
    } else {
      t->emit_if_live(emit, WsBinary{bytes});
    }
    buffer.consume(buffer.size());
  }
  silence->disarm();
  ws.control_callback();

  {
    std::lock_guard lock(t->mu);
    t->reader_tx.reset();
  }
  std::shared_ptr<WsLink> mine;
  {
    std::lock_guard lock(slot->lock);
    if (slot->link && slot->link->conn == conn) mine = std::exchange(slot->link, nullptr);
  }
  mine.reset();  // its sending end goes: the writer drains the queue, closes and ends
  t->emit_if_live(emit, WsStatus{conn, "disconnected"});
}

asio::awaitable<beast::error_code> send_first(std::shared_ptr<ws_client::Connection> conn, std::string auth) {
  beast::error_code ec;
  conn->stream.text(true);
  co_await conn->stream.async_write(asio::buffer(auth), asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

bool header_value(std::string_view value) {
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

}  // namespace

void close(MorvaAppService::WsSlot& slot) {
  std::shared_ptr<WsLink> link;
  {
    std::lock_guard lock(slot.lock);
    link = std::exchange(slot.link, nullptr);
  }
  if (link) end_link(std::move(link));
}

std::expected<void, std::string> send_text(MorvaAppService::WsSlot& slot, std::string text) {
  if (text.size() > kMaxSendText) return std::unexpected("ws: frame too large");
  std::lock_guard lock(slot.lock);
  if (!slot.link) return std::unexpected("ws: not connected");
  switch (slot.link->tx.try_put({WsMessage::Kind::Text, std::move(text)})) {
    case Queue::Put::ok: return {};
    case Queue::Put::full: return std::unexpected("ws: busy");
    case Queue::Put::closed: break;
  }
  return std::unexpected("ws: not connected");
}

std::expected<std::string, std::string> sealed_ws_url(std::string_view url, std::string_view sid) {
  const bool valid = !sid.empty() && sid.size() <= 128 && std::ranges::all_of(sid, [](unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
  if (!valid) return std::unexpected("ws: invalid session");
  std::string out(url);
  out += url.find('?') == std::string_view::npos ? "?" : "&";
  out += "pq_sid=";
  out += sid;
  return out;
}

asio::awaitable<std::expected<void, std::string>> open(framework::App& app, MorvaAppService& service,
                                                       ws_client::Target target,
                                                       std::vector<http_client::Header> headers,
                                                       ws_client::Options options, std::string auth,
                                                       PageEmitter emit) {
  auto& clock = app.clock();
  auto connected = co_await ws_client::connect(app.runtime().io(), clock, std::move(target), std::move(headers),
                                               std::move(options), kConnectTimeout);
  if (!connected) {
    if (connected.error().timed_out) co_return std::unexpected("ws connect: timeout");
    co_return std::unexpected("ws connect: " + connected.error().text);
  }
  auto conn = std::move(*connected);
  auto first = send_first(conn, std::move(auth));
  auto sent = co_await asio::co_spawn(conn->strand, std::move(first), asio::use_awaitable);
  if (sent) {
    conn->kill_soon();
    co_return std::unexpected("ws auth send: " + sent.message());
  }

  // Only now is the old link replaced: every failure above left it running.
  close(*service.ws);
  auto queue = std::make_shared<Queue>(kQueueCapacity, conn->strand);
  Queue::Sender tx(queue);
  const std::uint64_t number = ++service.ws_seq;
  auto tasks = std::make_shared<LinkTasks>(conn, clock);
  asio::co_spawn(conn->strand, writer(tasks, queue), asio::detached);

  std::shared_ptr<WsLink> displaced;
  {
    std::lock_guard lock(service.ws->lock);
    tasks->reader_tx.emplace(tx.clone());
    // Started under the lock, so a reader that ends at once still finds its own link here.
    asio::co_spawn(conn->strand, reader(tasks, std::move(emit), service.ws, number, kIdleTimeout), asio::detached);
    auto link = std::make_shared<WsLink>();
    link->tx = std::move(tx);
    link->reader = ReaderHandle{tasks};
    link->writer = WriterHandle{tasks};
    link->conn = number;
    displaced = std::exchange(service.ws->link, std::move(link));
  }
  // A "start_ws" that overlapped this one stored its link after our close above. Left running
  // it would keep emitting under its own number beside ours: close it the same way.
  if (displaced) end_link(std::move(displaced));
  co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<void, std::string>> start_ws(framework::App& app, MorvaAppService& service,
                                                           std::string sid, std::string auth) {
  auto binding = service.binding();
  if (!binding) co_return std::unexpected("Cloud mode not initialized");
  auto sealed = sealed_ws_url(binding->ws_url(), sid);
  if (!sealed) co_return std::unexpected(sealed.error());
  auto cookie = binding->cookie_header();
  ws_client::Options options;
  options.resolve = binding->client()->options().resolve;
  options.extra_ca_file = binding->client()->options().extra_ca_file;
  binding.reset();

  auto target = ws_client::parse_target(*sealed);
  if (!target) co_return std::unexpected("ws request: " + target.error());
  std::vector<http_client::Header> headers;
  if (cookie) {
    if (!header_value(*cookie)) co_return std::unexpected("invalid cookie header");
    headers.emplace_back("Cookie", std::move(*cookie));
  }
  auto emit = page_emitter(app);
  co_return co_await open(app, service, std::move(*target), std::move(headers), std::move(options), std::move(auth),
                          std::move(emit));
}

asio::awaitable<void> start_ws_command(framework::App& app, framework::InvokeRequest call, framework::Responder r) {
  namespace args = framework::args;
  auto sid = args::required<std::string>(call, "sid");
  if (!sid) co_return r.reject(Json(sid.error().text));
  auto auth = args::required<std::string>(call, "auth");
  if (!auth) co_return r.reject(Json(auth.error().text));
  auto service = app.state<MorvaAppService>();
  if (!service) co_return r.reject(Json(service.error().text));
  auto started = co_await start_ws(app, **service, std::move(*sid), std::move(*auth));
  if (!started) co_return r.reject(Json(started.error()));
  r.resolve(nullptr);
}

asio::awaitable<void> ws_send_command(framework::App& app, framework::InvokeRequest call, framework::Responder r) {
  auto text = framework::args::required<std::string>(call, "text");
  if (!text) co_return r.reject(Json(text.error().text));
  auto service = app.state<MorvaAppService>();
  if (!service) co_return r.reject(Json(service.error().text));
  auto sent = send_text(*(*service)->ws, std::move(*text));
  if (!sent) co_return r.reject(Json(sent.error()));
  r.resolve(nullptr);
}

asio::awaitable<void> stop_ws_command(framework::App& app, framework::InvokeRequest, framework::Responder r) {
  auto service = app.state<MorvaAppService>();
  if (!service) co_return r.reject(Json(service.error().text));
  close(*(*service)->ws);
  r.resolve(nullptr);
}

#pragma GCC diagnostic pop

}  // namespace morva::ws_bridge
