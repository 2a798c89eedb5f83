#include "cloud/ws_bridge.h"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <openssl/ssl.h>

#include "base/base64.h"
#include "base/json_text.h"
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
  LinkTasks(std::shared_ptr<ws_client::Connection> c, task::Clock& k) : conn(std::move(c)), clock(k) {}
  std::shared_ptr<ws_client::Connection> conn;
  task::Clock& clock;

  // Guards the reader's voice: an aborted reader emits nothing and puts nothing more.
  std::mutex mu;
  bool reader_aborted = false;
  std::optional<Queue::Sender> reader_tx;

  std::atomic<bool> writer_done{false};
  bool reader_ended = false;  // on the strand
  EventBatch batch;           // on the strand

  // Hands the batch to the page unless the reader was aborted, and empties it.
  void flush(const PageEmitter& emit) {
    {
      std::lock_guard lock(mu);
      if (!reader_aborted && batch.count() != 0) emit(batch.events());
    }
    batch.clear();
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

namespace {
constexpr std::string_view kStatusEvent = "morva://ws-status";
constexpr std::string_view kTextEvent = "morva://ws";
constexpr std::string_view kBinaryEvent = "morva://ws-bin";
}  // namespace

void EventBatch::status(std::uint64_t conn, std::string_view status) {
  const std::size_t start = text_.size();
  text_ += R"({"conn":)";
  text_ += std::to_string(conn);
  text_ += R"(,"status":)";
  json_text::append_string(text_, status);
  text_ += '}';
  entries_.push_back({kStatusEvent, start, text_.size()});
}

void EventBatch::text(std::string_view text) {
  const std::size_t start = text_.size();
  json_text::append_string(text_, text);
  entries_.push_back({kTextEvent, start, text_.size()});
}

void EventBatch::binary(std::string_view bytes) {
  const std::size_t start = text_.size();
  text_ += '"';
  base64::encode_append(text_, bytes);
  text_ += '"';
  entries_.push_back({kBinaryEvent, start, text_.size()});
}

std::span<const framework::RawEvent> EventBatch::events() {
  views_.clear();
  for (const auto& e : entries_)
    views_.push_back({e.name, std::string_view(text_).substr(e.start, e.end - e.start)});
  return views_;
}

void EventBatch::clear() {
  // A burst of large frames may have grown the text far beyond the usual: not kept for ever.
  if (text_.capacity() > kKeptBatchBytes) std::string().swap(text_);
  text_.clear();
  entries_.clear();
  views_.clear();
}

PageEmitter page_emitter(framework::App& app) {
  return [app = app.weak_from_this()](std::span<const framework::RawEvent> events) {
    if (auto a = app.lock()) a->emit_events(events);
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

// The reader's end, once, on the strand: the link leaves the slot (if it is still this one's),
// its queue closes so the writer drains it and closes, and the page hears "disconnected".
void end_reader(LinkTasks& t, const PageEmitter& emit, MorvaAppService::WsSlot& slot, std::uint64_t conn) {
  if (t.reader_ended) return;
  t.reader_ended = true;
  {
    std::lock_guard lock(t.mu);
    t.reader_tx.reset();
  }
  std::shared_ptr<WsLink> mine;
  {
    std::lock_guard lock(slot.lock);
    if (slot.link && slot.link->conn == conn) mine = std::exchange(slot.link, nullptr);
  }
  mine.reset();  // its sending end goes: the writer drains the queue, closes and ends
  t.batch.status(conn, "disconnected");
  t.flush(emit);
}

// Whether more of the peer's bytes are in hand already, decrypted or not: then the next frame
// is likely ready too, and the batch waits for it.
bool more_waiting(ws_client::Stream& ws) {
  if (SSL_pending(ws.next_layer().native_handle()) > 0) return true;
  beast::error_code ec;
  const std::size_t n = beast::get_lowest_layer(ws).available(ec);
  return !ec && n > 0;
}

asio::awaitable<void> reader(std::shared_ptr<LinkTasks> t, PageEmitter emit,
                             std::shared_ptr<MorvaAppService::WsSlot> slot, std::uint64_t conn,
                             std::chrono::steady_clock::duration idle) {
  t->batch.status(conn, "connected");
  t->flush(emit);
  auto& ws = t->conn->stream;
  auto& clock = t->clock;
  auto silence = ws_client::Deadline::arm(t->conn, clock, clock.now() + idle);
  // A peer's close frame, or a frame Beast refuses, starts the closing handshake: the link is
  // over from then on, whatever the peer does with its socket, and the handshake gets the
  // grace. Weak: the stream that keeps these callbacks is the link's.
  auto closing = [weak = std::weak_ptr<LinkTasks>(t), emit, weak_slot = std::weak_ptr(slot), conn] {
    auto tasks = weak.lock();
    auto slot = weak_slot.lock();
    if (!tasks || !slot || tasks->reader_ended) return;
    end_reader(*tasks, emit, *slot, conn);
    ws_client::Deadline::arm(tasks->conn, tasks->clock, tasks->clock.now() + kCloseGrace);
  };
  ws.next_layer().on_teardown = closing;
  // Control frames count as frames; a ping gets its pong through the queue, and one that
  // cannot be queued ends the link.
  ws.control_callback([weak = std::weak_ptr<LinkTasks>(t), silence, idle, closing](websocket::frame_type kind,
                                                                                    beast::string_view payload) {
    auto tasks = weak.lock();
    if (!tasks) return;
    silence->move_to(tasks->clock.now() + idle);
    if (kind == websocket::frame_type::close) return closing();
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
      t->batch.text(bytes);
    } else {
      t->batch.binary(bytes);
    }
    buffer.consume(buffer.size());
    // Every frame already in hand goes to the page together, within bounds.
    if (t->batch.count() >= kBatchEvents || t->batch.bytes() >= kBatchBytes || !more_waiting(ws)) t->flush(emit);
  }
  silence->disarm();
  ws.control_callback();
  ws.next_layer().on_teardown = nullptr;
  end_reader(*t, emit, *slot, conn);
}

// The first frame, bounded by the connect's own deadline: a peer that never reads cannot keep
// "start_ws" waiting. Nothing, or why it failed.
asio::awaitable<std::optional<std::string>> send_first(std::shared_ptr<ws_client::Connection> conn,
                                                       task::Clock& clock,
                                                       std::chrono::steady_clock::time_point deadline,
                                                       std::string auth) {
  auto bound = ws_client::Deadline::arm(conn, clock, deadline);
  beast::error_code ec;
  conn->stream.text(true);
  co_await conn->stream.async_write(asio::buffer(auth), asio::redirect_error(asio::use_awaitable, ec));
  bound->disarm();
  if (bound->fired()) co_return "timeout";
  if (ec) co_return ec.message();
  co_return std::nullopt;
}

bool header_value(std::string_view value) {
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

}  // namespace

void Opening::attach(const std::shared_ptr<ws_client::Connection>& conn) {
  std::lock_guard lock(mu_);
  conn_ = conn;
  if (cancelled_) conn->kill_soon();
}

void Opening::cancel() {
  std::lock_guard lock(mu_);
  cancelled_ = true;
  if (auto conn = conn_.lock()) conn->kill_soon();
}

bool Opening::cancelled() const {
  std::lock_guard lock(mu_);
  return cancelled_;
}

Ticket::Ticket(std::shared_ptr<MorvaAppService::WsSlot> slot)
    : slot_(std::move(slot)), opening_(std::make_shared<Opening>()) {
  std::lock_guard lock(slot_->lock);
  slot_->opening.push_back(opening_);
}

Ticket::~Ticket() {
  if (!slot_) return;  // moved from
  std::lock_guard lock(slot_->lock);
  std::erase(slot_->opening, opening_);
}

void close(MorvaAppService::WsSlot& slot) {
  std::shared_ptr<WsLink> link;
  {
    std::lock_guard lock(slot.lock);
    link = std::exchange(slot.link, nullptr);
    for (const auto& opening : slot.opening) opening->cancel();
    slot.opening.clear();
  }
  if (link) end_link(std::move(link));
}

Result<> send_text(MorvaAppService::WsSlot& slot, std::string text) {
  if (text.size() > kMaxSendText) return fail("ws: frame too large");
  std::lock_guard lock(slot.lock);
  if (!slot.link) return fail("ws: not connected");
  switch (slot.link->tx.try_put({WsMessage::Kind::Text, std::move(text)})) {
    case Queue::Put::ok: return {};
    case Queue::Put::full: return fail("ws: busy");
    case Queue::Put::closed: break;
  }
  return fail("ws: not connected");
}

Result<std::string> sealed_ws_url(std::string_view url, std::string_view sid) {
  const bool valid = !sid.empty() && sid.size() <= 128 && std::ranges::all_of(sid, [](unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
  if (!valid) return fail("ws: invalid session");
  std::string out(url);
  out += url.find('?') == std::string_view::npos ? "?" : "&";
  out += "pq_sid=";
  out += sid;
  return out;
}

asio::awaitable<Result<>> open(framework::App& app, MorvaAppService& service, Ticket ticket,
                               ws_client::Target target, std::vector<http_client::Header> headers,
                               ws_client::Options options, std::string auth, PageEmitter emit) {
  auto& clock = app.clock();
  auto& slot = *service.ws;
  const auto& opening = ticket.opening();
  {
    // This start supersedes the ones the page sent before it that are still opening: the page
    // wants the link it asked for last. Those listed after it are newer, and left alone.
    std::lock_guard lock(slot.lock);
    if (auto mine = std::ranges::find(slot.opening, opening); mine != slot.opening.end())
      std::for_each(slot.opening.begin(), mine, [](const auto& older) { older->cancel(); });
  }
  if (opening->cancelled()) co_return fail("ws connect: cancelled");
  const auto deadline = clock.now() + kConnectTimeout;
  // Named, not a temporary of the co_await expression: g++ 12 destroys those twice.
  std::function<void(const std::shared_ptr<ws_client::Connection>&)> made =
      [opening](const auto& conn) { opening->attach(conn); };
  auto connected = co_await ws_client::connect(app.runtime().link_io(), clock, std::move(target), std::move(headers),
                                               std::move(options), deadline, std::move(made));
  if (opening->cancelled()) co_return fail("ws connect: cancelled");
  if (!connected) {
    if (connected.error().timed_out) co_return fail("ws connect: timeout");
    co_return fail("ws connect: " + connected.error().text);
  }
  auto conn = std::move(*connected);
  auto first = send_first(conn, clock, deadline, std::move(auth));
  auto failed = co_await asio::co_spawn(conn->strand, std::move(first), asio::use_awaitable);
  if (failed) {
    conn->kill_soon();
    if (opening->cancelled()) co_return fail("ws auth send: cancelled");
    co_return fail("ws auth send: " + *failed);
  }

  auto queue = std::make_shared<Queue>(kQueueCapacity, conn->strand);
  Queue::Sender tx(queue);
  auto tasks = std::make_shared<LinkTasks>(conn, clock);
  std::shared_ptr<WsLink> old;
  {
    // One hold of the lock from the cancel check to the store: a "stop_ws" either cancels
    // this start or closes the link it stored, never neither.
    std::lock_guard lock(slot.lock);
    if (opening->cancelled()) {
      conn->kill_soon();
      co_return fail("ws auth send: cancelled");
    }
    // Only now is the old link replaced: every failure above left it running.
    old = std::exchange(slot.link, nullptr);
    const std::uint64_t number = ++service.ws_seq;
    asio::co_spawn(conn->strand, writer(tasks, queue), asio::detached);
    tasks->reader_tx.emplace(tx.clone());
    // Started under the lock, so a reader that ends at once still finds its own link here.
    asio::co_spawn(conn->strand, reader(tasks, std::move(emit), service.ws, number, kIdleTimeout), asio::detached);
    auto link = std::make_shared<WsLink>();
    link->tx = std::move(tx);
    link->reader = ReaderHandle{tasks};
    link->writer = WriterHandle{tasks};
    link->conn = number;
    slot.link = std::move(link);
  }
  if (old) end_link(std::move(old));
  co_return Result<>{};
}

asio::awaitable<Result<>> start_ws(framework::App& app, MorvaAppService& service, Ticket ticket, std::string sid,
                                   std::string auth) {
  auto binding = service.binding();
  if (!binding) co_return fail("Cloud mode not initialized");
  MORVA_CO_TRY(auto sealed, sealed_ws_url(binding->ws_url(), sid));
  auto cookie = binding->cookie_header();
  ws_client::Options options;
  options.resolve = binding->client()->options().resolve;
  options.extra_ca_file = binding->client()->options().extra_ca_file;
  binding.reset();

  auto target = ws_client::parse_target(sealed);
  if (!target) co_return fail("ws request: " + target.error().text);
  std::vector<http_client::Header> headers;
  if (cookie) {
    if (!header_value(*cookie)) co_return fail("invalid cookie header");
    headers.emplace_back("Cookie", std::move(*cookie));
  }
  auto emit = page_emitter(app);
  co_return co_await open(app, service, std::move(ticket), std::move(*target), std::move(headers), std::move(options),
                          std::move(auth), std::move(emit));
}

namespace {
asio::awaitable<void> start_ws_task(framework::App& app, framework::InvokeRequest call, framework::Responder r,
                                    std::optional<Ticket> ticket) {
  namespace args = framework::args;
  auto sid = args::required<std::string>(call, "sid");
  if (!sid) co_return r.reject(Json(sid.error().text));
  auto auth = args::required<std::string>(call, "auth");
  if (!auth) co_return r.reject(Json(auth.error().text));
  auto service = app.state<MorvaAppService>();
  if (!service) co_return r.reject(Json(service.error().text));
  auto started = co_await start_ws(app, **service, std::move(*ticket), std::move(*sid), std::move(*auth));
  if (!started) co_return r.reject(Json(started.error().text));
  r.resolve(nullptr);
}
}  // namespace

// Not a coroutine: this part runs as the call is dispatched, in the order of the page's calls,
// so a "stop_ws" sent after it finds the start listed however late its task runs.
asio::awaitable<void> start_ws_command(framework::App& app, framework::InvokeRequest call, framework::Responder r) {
  std::optional<Ticket> ticket;
  if (auto service = app.state<MorvaAppService>()) ticket.emplace((*service)->ws);
  return start_ws_task(app, std::move(call), std::move(r), std::move(ticket));
}

// Synchronous, on the thread that took the call: the text is queued in the order the calls
// came, so a page's sends reach the server in the order it made them, and the answer goes
// straight back without a hop through the runtime.
void ws_send_command(framework::App& app, const framework::InvokeRequest& call, const framework::Responder& r) {
  auto text = framework::args::required<std::string>(call, "text");
  if (!text) return r.reject(Json(text.error().text));
  auto service = app.state<MorvaAppService>();
  if (!service) return r.reject(Json(service.error().text));
  if (auto sent = send_text(*(*service)->ws, std::move(*text)); !sent) return r.reject(Json(sent.error().text));
  r.resolve(nullptr);
}

// Synchronous, like "ws_send": it cancels every start the page sent before it, and a send the
// page makes after it finds no link.
void stop_ws_command(framework::App& app, const framework::InvokeRequest&, const framework::Responder& r) {
  auto service = app.state<MorvaAppService>();
  if (!service) return r.reject(Json(service.error().text));
  close(*(*service)->ws);
  r.resolve(nullptr);
}

#pragma GCC diagnostic pop

}  // namespace morva::ws_bridge
