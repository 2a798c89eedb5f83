#pragma once
// The page's websocket link to the cloud: at most one at a time, held in the service's slot.
// "start_ws" opens it with the binding's cookies and the page's session id, sends the page's
// auth text first, and starts a writer (the link's queue to the server) and a reader (every
// frame to the page as an event). "ws_send" queues a text, "stop_ws" closes the link.

#include <utility>  // before asio: its awaitable.hpp uses std::exchange
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/error.h"
#include "cloud/app_service.h"
#include "framework/app.h"
#include "net/ws_client.h"

namespace morva::ws_bridge {

inline constexpr std::size_t kQueueCapacity = 256;
inline constexpr std::size_t kMaxSendText = 262'144;
inline constexpr std::chrono::seconds kCloseGrace{2};
inline constexpr std::chrono::seconds kConnectTimeout{15};
inline constexpr std::chrono::seconds kIdleTimeout{75};
// A batch of events to the page holds at most this many events, or about this many bytes.
inline constexpr std::size_t kBatchEvents = 256;
inline constexpr std::size_t kBatchBytes = 1u << 20;
// A batch's text keeps its room between batches up to this size.
inline constexpr std::size_t kKeptBatchBytes = 4u << 20;

// A message for the server.
struct WsMessage {
  enum class Kind { Text, Pong };
  Kind kind;
  std::string data;
};

// The link's outgoing queue: bounded, first in first out, many sending ends and the writer as
// its one consumer. Closed once every sending end is gone and what was queued has been taken.
// The consumer waits on a timer of the connection's strand, which producers cancel: a waiting
// writer is owned by the io_context, never by the queue, so nothing outlives the runtime.
class Queue : public std::enable_shared_from_this<Queue> {
 public:
  enum class Put { ok, full, closed };

  // A sending end; the queue counts them.
  class Sender {
   public:
    Sender() = default;
    explicit Sender(std::shared_ptr<Queue> q);
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(Sender&& other) noexcept;
    ~Sender();
    Sender clone() const { return Sender(q_); }
    // Never waits.
    Put try_put(WsMessage m) const;

   private:
    std::shared_ptr<Queue> q_;
  };

  Queue(std::size_t capacity, ws_client::Strand strand);
  // The consumer's side, on the strand. The next message, or nothing once the queue is closed
  // and empty.
  boost::asio::awaitable<std::optional<WsMessage>> next();
  // The consumer is gone: what is queued is dropped, and every later put answers closed.
  void stop_taking();

 private:
  Put put(WsMessage m);
  void add_sender();
  void drop_sender();
  // Wakes the consumer if it waits.
  void wake();

  ws_client::Strand strand_;
  boost::asio::steady_timer signal_;  // on the strand only
  std::mutex mu_;
  std::deque<WsMessage> items_;
  std::size_t capacity_;
  std::size_t senders_ = 0;
  bool stopped_ = false;
};

// The page events of one link on their way to the page, written straight into buffers the link
// keeps ("morva://ws-status", "morva://ws", "morva://ws-bin" with the bytes in Base64), and
// handed over together: a burst of frames costs the page one hand-over, not one a frame.
class EventBatch {
 public:
  void status(std::uint64_t conn, std::string_view status);  // "connected" or "disconnected"
  void text(std::string_view text);
  void binary(std::string_view bytes);
  std::size_t count() const { return entries_.size(); }
  std::size_t bytes() const { return text_.size(); }
  // Views into the batch, valid until it next changes.
  std::span<const framework::RawEvent> events();
  // Empties the batch; its buffers keep their room.
  void clear();

 private:
  struct Entry {
    std::string_view name;
    std::size_t start, end;  // of the payload's JSON text in text_
  };
  std::string text_;
  std::vector<Entry> entries_;
  std::vector<framework::RawEvent> views_;
};

// Hands a batch of events to the page, in order; may be called from any task.
using PageEmitter = std::function<void(std::span<const framework::RawEvent>)>;
// The page emitter of "start_ws": events to every window of `app`, while it lives.
PageEmitter page_emitter(framework::App& app);

struct LinkTasks;  // what the reader and writer of one link share

// The reader task of a link, as the slot holds it: aborting it silences it for good.
struct ReaderHandle {
  std::shared_ptr<LinkTasks> tasks;
  void abort() const;
};
// The writer task of a link; a stop ends its connection at once.
struct WriterHandle {
  std::shared_ptr<LinkTasks> tasks;
  bool finished() const;
  void abort() const;
};

class WsLink {
 public:
  Queue::Sender tx;
  ReaderHandle reader;
  WriterHandle writer;
  std::uint64_t conn = 0;
};

// A "start_ws" still connecting or sending its first frame. Cancelling it ends its connection,
// now or as soon as there is one.
class Opening {
 public:
  void attach(const std::shared_ptr<ws_client::Connection>& conn);
  void cancel();
  bool cancelled() const;

 private:
  mutable std::mutex mu_;
  bool cancelled_ = false;
  std::weak_ptr<ws_client::Connection> conn_;
};

// A "start_ws" from the moment its call is taken until it ends: its opening is listed in the
// slot in the order of the page's calls, so a close that comes after the call cancels it however
// late the start's task gets to run. Leaves the list when it goes.
class Ticket {
 public:
  explicit Ticket(std::shared_ptr<app_service::MorvaAppService::WsSlot> slot);
  Ticket(Ticket&& other) noexcept = default;
  Ticket& operator=(Ticket&&) = delete;
  ~Ticket();
  const std::shared_ptr<Opening>& opening() const { return opening_; }

 private:
  std::shared_ptr<app_service::MorvaAppService::WsSlot> slot_;
  std::shared_ptr<Opening> opening_;
};

// Cancels every start listed in `slot`, takes the open link out of it, if any, and ends that
// link without a "disconnected" event: the reader stops at once, the writer sends what is queued
// and closes, and is stopped after 2 s if it has not finished. Returns at once and never fails.
void close(app_service::MorvaAppService::WsSlot& slot);

// Queues a text frame: "ws: frame too large", "ws: not connected" or "ws: busy".
Result<> send_text(app_service::MorvaAppService::WsSlot& slot, std::string text);

// `url` with "pq_sid={sid}" added to its query, or "ws: invalid session".
Result<std::string> sealed_ws_url(std::string_view url, std::string_view sid);

// The connecting half of "start_ws", from the connect on: the new link replaces the old one
// only once the auth text is out. `ticket` is the start's place among the page's calls: a close
// after it, or a start after it that gets this far, cancels this one.
boost::asio::awaitable<Result<>> open(framework::App& app, app_service::MorvaAppService& service, Ticket ticket,
                                      ws_client::Target target, std::vector<http_client::Header> headers,
                                      ws_client::Options options, std::string auth, PageEmitter emit);

// The body of "start_ws": connects, sends `auth` first, replaces the link. Null or the text.
boost::asio::awaitable<Result<>> start_ws(framework::App& app, app_service::MorvaAppService& service, Ticket ticket,
                                          std::string sid, std::string auth);

// Page commands. "start_ws" takes its ticket when the call is dispatched; "ws_send" and
// "stop_ws" run there whole, so the three keep the order of the page's calls.
boost::asio::awaitable<void> start_ws_command(framework::App& app, framework::InvokeRequest call,
                                              framework::Responder r);
void ws_send_command(framework::App& app, const framework::InvokeRequest& call, const framework::Responder& r);
void stop_ws_command(framework::App& app, const framework::InvokeRequest& call, const framework::Responder& r);

}  // namespace morva::ws_bridge
