// http_lane: `http_client::fetch` on curl's multi interface, driven from the runtime's
// io_context.

#include "net/http_lane.h"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <iterator>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/fd_limit.h"
#include "net/http_call.h"

namespace morva::http_lane {

namespace asio = task::asio;
using namespace http_client;
using Steady = std::chrono::steady_clock;

struct Job;

// Transfers of one client to one origin on one lane. A burst of requests to an HTTP/1.1 server
// would otherwise open a connection, with its own TLS handshake, for every request in flight;
// queued behind a few, they reuse the connections those leave. The queue waits only while the
// host makes progress: when none of its transfers has connected or ended for `stall`, and none
// has ended since the last such stall either, they are held by a server that answers nothing
// and nothing frees a connection soon, so the host may have as many transfers again in flight,
// each queued call going on a connection of its own. A host that answers, however slowly, frees
// its connections in turn: a stall after an answer only starts the next wait. Doubling rather
// than letting every queued call go at once keeps a burst to a slow host from opening a
// connection and a TLS handshake for each call. The width stays until the host's calls are all
// over. Whatever the width, the host keeps at most `connections` idle connections on the lane
// once its transfers end (`Lane::settle`); those in use never count.
struct Host {
  // Eight connections to a host over the lanes: the old transfer pool's concurrency, and the
  // idle ones a host keeps after a burst.
  static constexpr std::size_t connections = std::max<std::size_t>(1, 8 / lanes);
  static constexpr std::chrono::milliseconds stall{100};
  Client::State* state = nullptr;  // whose share of connections
  std::string origin;
  std::size_t running = 0;
  std::size_t reusing = 0;  // transfers let in for an idle connection of the host, not yet on one
  std::size_t width = connections;  // transfers let in flight at once
  std::deque<std::unique_ptr<Job>> waiting;
  Steady::time_point progress;  // a transfer of the host connected or ended, or a stall passed
  bool answered = false;        // a transfer ended since the last stall
  bool multiplexed = false;     // HTTP/2 seen while busy: requests share one connection, no queue

  bool has_room() const { return multiplexed || running < width; }
  // A step for a stalled host with calls queued behind a full width.
  void widen_if_stalled(Steady::time_point now) {
    if (waiting.empty() || has_room() || now - progress < stall) return;
    progress = now;
    if (std::exchange(answered, false)) return;
    width = running + std::max<std::size_t>(running, 1);
  }
};

// A request on its way through a runtime's transfers.
struct Job {
  std::shared_ptr<const Client> client;
  Request request;
  std::unique_ptr<Call> call;  // made when curl gets it: a queued call holds no curl handle
  std::move_only_function<void(Outcome)> done;  // resumes the awaiting task
  Steady::time_point called;
  Host* host = nullptr;
  bool in_flight = false;  // counted in host->running
  // The connection the transfer is on, as its lane last saw it: the socket and the lane's
  // record of it (`Lane::Socket::id`). None yet: CURL_SOCKET_BAD.
  curl_socket_t on = CURL_SOCKET_BAD;
  std::uint64_t on_id = 0;

  // A queued call whose own limit has passed goes no further.
  std::optional<Steady::time_point> limit() const {
    auto total = request.total_timeout.value_or(client->options().total_timeout);
    if (total.count() <= 0) return std::nullopt;
    return called + total;
  }
};

namespace {

class Lane;
void wake(Lane& lane);

// The descriptors the process's connections take (http_client::connections_within the soft
// limit), over every client, lane and runtime: the sockets of open connections, and one for each
// transfer in curl that may still make one. A lane whose calls find none left waits here, and
// each that waits is woken when one comes free.
class Connections {
 public:
  // A descriptor for a transfer about to join curl, or the lane waits for one.
  bool take_or_wait(Lane& lane) {
    std::lock_guard lock(mutex_);
    if (open_ + slots_ < http_client::connections_within(fd_limit::soft())) {
      ++slots_;
      return true;
    }
    if (std::find(waiting_.begin(), waiting_.end(), &lane) == waiting_.end()) waiting_.push_back(&lane);
    return false;
  }
  void release_slot() { give_back([&] { --slots_; }); }
  void opened(bool had_slot) {
    std::lock_guard lock(mutex_);
    if (had_slot) --slots_;
    ++open_;
  }
  void closed() {
    give_back([&] {
      if (open_ > 0) --open_;
    });
  }
  // Calls wait for a descriptor: no idle connection should be kept for a host without any.
  bool short_of() {
    std::lock_guard lock(mutex_);
    return !waiting_.empty();
  }
  void forget(Lane& lane) {
    std::lock_guard lock(mutex_);
    std::erase(waiting_, &lane);
  }

 private:
  // Under the lock, so a lane that leaves (`forget`) is never woken after.
  template <class Change>
  void give_back(Change change) {
    std::lock_guard lock(mutex_);
    change();
    for (Lane* lane : std::exchange(waiting_, {})) wake(*lane);
  }

  std::mutex mutex_;
  std::size_t open_ = 0;
  std::size_t slots_ = 0;
  std::vector<Lane*> waiting_;
};

Connections& connections() {
  static Connections instance;
  return instance;
}

// What a transfer claimed for a connection goes back: it is on one now, or it has ended.
void release_claim(Transfer& t) {
  switch (std::exchange(t.claim, Transfer::Claim::none)) {
    case Transfer::Claim::slot: connections().release_slot(); break;
    case Transfer::Claim::reuse: if (t.host) --t.host->reusing; break;
    case Transfer::Claim::none: break;
  }
}

// The lane whose curl calls this thread is making, if any. curl closes a connection's socket
// from inside those calls, through the client's close function, which knows the share but not
// the lane: the lane must drop its watch of the socket before the number can be another's.
thread_local Lane* acting_lane = nullptr;

struct Acting {
  explicit Acting(Lane* lane) : outer(std::exchange(acting_lane, lane)) {}
  ~Acting() { acting_lane = outer; }
  Acting(const Acting&) = delete;
  Acting& operator=(const Acting&) = delete;
  Lane* outer;
};

// One of a runtime's lanes: curl's multi interface on the runtime's io_context. asio watches the
// sockets and the timer curl asks for, and a transfer holds no thread while it waits. Everything
// a lane does runs on its strand, one handler at a time: a thread with work for a lane that is
// busy leaves it queued on the strand and serves another lane or task, where a lock would park
// it behind that lane's curl call.
class Lane {
 public:
  Lane(asio::io_context& io, std::size_t index)
      : io_(io), strand_(asio::make_strand(io)), index_(index), timer_(io), multi_(curl_multi_init()),
        queue_timer_(io), sweep_timer_(io) {
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, on_socket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, on_timer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    // curl's own limit on the connections it keeps counts the connections in use too, so with
    // many calls held open it would close the one a call has just finished with. It is lifted:
    // the lane decides which idle ones stay (`settle`). curl still closes those it finds dead
    // or idle past its maximum age.
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, std::numeric_limits<long>::max());
  }
  ~Lane() { close(); }
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;

  // Calls handed to the lane and not yet ended: running, queued, or about to be either.
  std::atomic<std::size_t> load{0};

  // From any thread: in place when the caller is a runtime thread and the lane is free.
  void start(std::unique_ptr<Job> job) {
    if (io_.stopped()) {  // the runtime is stopping: nothing would run the call
      std::vector<Ended> ended;
      ended.push_back({std::move(job), std::nullopt});
      complete(ended);
      return;
    }
    asio::dispatch(strand_, [this, job = std::move(job)]() mutable { start_here(std::move(job)); });
  }

  // The runtime is stopping: every transfer ends at once with Kind::stopped, and so does every
  // call after. Once its threads have stopped (as at the runtime's shutdown) nothing else runs
  // on the lane, and they end here; before, on the lane's strand.
  void stop_all() {
    if (io_.stopped())
      stop_here();
    else
      asio::post(strand_, [this] { stop_here(); });
  }

  // curl is about to close the socket: the lane's record of it goes first, while the number is
  // still this socket's. A transfer that was on it is on none now (its `on_id` names no record).
  void forget(curl_socket_t socket) {
    auto at = sockets_.find(socket);
    if (at == sockets_.end()) return;
    unwatch(*at->second);
    sockets_.erase(at);
  }

  // A descriptor for a connection came free: the calls that wait for one try again.
  void wake() {
    asio::post(strand_, [this] { connections_freed(); });
  }

  // The io_context is going: its threads have stopped, its tasks never resume, and their
  // transfers end with it.
  void close() {
    std::vector<std::unique_ptr<Job>> abandoned;
    {
      Acting acting(this);
      connections().forget(*this);
      if (!multi_) return;
      abandoned = take_all();
      curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, nullptr);
      curl_multi_cleanup(multi_);
      multi_ = nullptr;
      timer_.cancel();
    }
  }

 private:
  // What the lane knows of one socket: asio's watch of it while curl asks for one, and how many
  // of the lane's transfers are on it when it is a connection of theirs. The record goes when
  // neither holds any more, or when curl closes the socket (`forget`).
  struct Socket {
    Socket(asio::io_context& io, std::uint64_t id) : descriptor(io), id(id) {}
    asio::posix::stream_descriptor descriptor;  // watches curl's socket; never closes it
    const std::uint64_t id;        // a later socket of the same number is another record
    std::uint64_t generation = 0;  // the watch's: waits of an earlier watch find another
    bool watched = false;          // the descriptor is registered with the io_context
    // curl stopped asking during the current call: the watch stays registered until the call
    // ends, in case the next transfer names the socket again (`stop_watching`).
    bool parked = false;
    int wanted = 0;
    bool reading = false, writing = false;
    std::size_t users = 0;  // the lane's transfers on this connection

    bool unused() const { return !watched && users == 0; }
  };

  struct Ended {
    std::unique_ptr<Job> job;
    std::optional<CURLcode> code;  // nothing: stopped, or `failure`
    std::optional<Failure> failure = std::nullopt;
  };
  using HostKey = std::pair<const Client::State*, std::string>;

  // A sweeper in curl for a client whose spare connections wait for their sockets to close.
  struct Sweeper {
    std::shared_ptr<const Client> client;
    Easy handle;  // goes before the client, whose share it uses
  };

  void start_here(std::unique_ptr<Job> job) {
    std::vector<Ended> ended;
    {
      Acting acting(this);
      if (stopped_ || !multi_) {
        ended.push_back({std::move(job), std::nullopt});
      } else {
        const auto now = Steady::now();
        auto [at, added] = hosts_.try_emplace({job->client->state(), origin_of(job->request.url)});
        Host& host = at->second;
        if (added) {
          host.state = job->client->state();
          host.origin = at->first.second;
          host.progress = now;
        }
        job->host = &host;
        job->called = now;
        host.waiting.push_back(std::move(job));
        admit(host, now, ended);
        auto more = collect();
        std::move(more.begin(), more.end(), std::back_inserter(ended));
      }
    }
    complete(ended);
  }

  void stop_here() {
    std::vector<Ended> ended;
    {
      Acting acting(this);
      stopped_ = true;
      connections().forget(*this);
      for (auto& job : take_all()) ended.push_back({std::move(job), std::nullopt});
    }
    complete(ended);
  }

  // Every call the lane holds, running or queued, taken out of the lane first and then out of
  // curl: leaving curl may close a connection, and its closing finds no call of the lane on it.
  // The lane keeps no record and no timer after.
  std::vector<std::unique_ptr<Job>> take_all() {
    std::vector<std::unique_ptr<Job>> jobs;
    for (auto& [easy, job] : jobs_) jobs.push_back(std::move(job));
    jobs_.clear();
    for (auto& [key, host] : hosts_)
      for (auto& job : host.waiting) jobs.push_back(std::move(job));
    hosts_.clear();
    auto sweepers = std::exchange(sweepers_, {});
    sweeps_.clear();
    sweeps_due_.clear();
    for (const auto& job : jobs)
      if (job->in_flight) {
        job->call->transfer.host = nullptr;  // gone with hosts_
        release_claim(job->call->transfer);
      }
    if (multi_) {
      for (const auto& job : jobs)
        if (job->in_flight) curl_multi_remove_handle(multi_, job->call->handle.get());
      for (const auto& [easy, sweeper] : sweepers) curl_multi_remove_handle(multi_, easy);
    }
    for (auto& [socket, record] : sockets_) unwatch(*record);
    sockets_.clear();
    unwatchable_.clear();
    queue_timer_.cancel();
    sweep_timer_.cancel();
    sweep_armed_ = false;
    return jobs;
  }

  // Hands the job to curl, its time limit counted from the call, with what it claimed for a
  // connection; a call that ends here gives that back.
  void launch(std::unique_ptr<Job> job, Steady::time_point now, std::vector<Ended>& ended,
              Transfer::Claim claim = Transfer::Claim::none) {
    auto end = [&](Ended e) {
      if (claim == Transfer::Claim::slot) connections().release_slot();
      ended.push_back(std::move(e));
    };
    auto prepared = prepare(*job->client->state(), job->request, index_);
    if (!prepared) {
      end({std::move(job), std::nullopt, std::move(prepared.error())});
      return;
    }
    job->call = std::move(*prepared);
    Call& call = *job->call;
    if (call.total_timeout.count() > 0) {
      auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - job->called);
      if (waited >= call.total_timeout) {
        Failure late{Kind::timeout, "timed out after " + std::to_string(waited.count()) +
                                        " milliseconds waiting for a connection"};
        end({std::move(job), std::nullopt, std::move(late)});
        return;
      }
      call.total_timeout -= waited;
      curl_easy_setopt(call.handle.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(call.total_timeout.count()));
    }
    CURL* easy = call.handle.get();
    if (curl_multi_add_handle(multi_, easy) != CURLM_OK) {
      end({std::move(job), CURLE_OUT_OF_MEMORY});
      return;
    }
    ++job->host->running;
    if (claim == Transfer::Claim::reuse) ++job->host->reusing;
    job->in_flight = true;
    call.transfer.host = job->host;
    call.transfer.claim = claim;
    jobs_.emplace(easy, std::move(job));
    launched_ = true;
  }

  // Starts the host's queued calls that have a connection free (or a stalled host's next step),
  // and ends those past their limit.
  void admit(Host& host, Steady::time_point now, std::vector<Ended>& ended) {
    for (auto at = host.waiting.begin(); at != host.waiting.end();) {
      if (auto limit = (*at)->limit(); limit && *limit <= now) {
        auto job = std::move(*at);
        at = host.waiting.erase(at);
        launch(std::move(job), now, ended);
      } else {
        ++at;
      }
    }
    host.widen_if_stalled(now);
    std::optional<std::size_t> idle;
    while (!host.waiting.empty() && host.has_room()) {
      // An idle connection of the host takes the call without another descriptor; else one of
      // the process's connections must be free, or the call waits for one.
      if (!idle) idle = idle_connections(host);
      Transfer::Claim claim = Transfer::Claim::reuse;
      if (*idle <= host.reusing) {
        if (!connections().take_or_wait(*this)) break;
        claim = Transfer::Claim::slot;
      }
      auto job = std::move(host.waiting.front());
      host.waiting.pop_front();
      launch(std::move(job), now, ended, claim);
    }
  }

  // The host's connections on the lane's share that none of the lane's transfers is on.
  std::size_t idle_connections(const Host& host) {
    return host.state->shares[index_].idle_to(host.origin, [&](curl_socket_t s) {
      const Socket* other = find(s);
      return other && other->users > 0;
    });
  }

  // Another lane, or this one, let a descriptor go: the calls waiting for one try again.
  void connections_freed() {
    std::vector<Ended> ended;
    {
      Acting acting(this);
      if (stopped_ || !multi_) return;
      const auto now = Steady::now();
      for (auto& [key, host] : hosts_)
        if (!host.waiting.empty()) admit(host, now, ended);
      auto more = collect();
      std::move(more.begin(), more.end(), std::back_inserter(ended));
    }
    complete(ended);
  }

  // The queue timer wakes when a host with queued calls would count as stalled, or a queued
  // call's own limit passes.
  void arm_queue() {
    std::optional<Steady::time_point> first;
    auto earliest = [&](Steady::time_point at) { first = std::min(first.value_or(at), at); };
    for (const auto& [key, host] : hosts_) {
      if (host.waiting.empty()) continue;
      // A host with room waits for a descriptor, not for its stall.
      if (!host.has_room()) earliest(host.progress + Host::stall);
      for (const auto& job : host.waiting)
        if (auto limit = job->limit()) earliest(*limit);
    }
    if (!first || first == queue_due_) return;
    queue_due_ = first;
    const std::uint64_t generation = ++queue_generation_;
    queue_timer_.expires_at(*first);
    queue_timer_.async_wait(asio::bind_executor(strand_, [this, generation](const boost::system::error_code& error) {
      if (!error) queue_due(generation);
    }));
  }

  void queue_due(std::uint64_t generation) {
    std::vector<Ended> ended;
    {
      Acting acting(this);
      if (generation != queue_generation_ || !multi_) return;
      queue_due_.reset();
      const auto now = Steady::now();
      for (auto& [key, host] : hosts_) admit(host, now, ended);
      auto more = collect();
      std::move(more.begin(), more.end(), std::back_inserter(ended));
    }
    complete(ended);
  }

  // A transfer out of curl gives its place to the next queued call of its host.
  void left(Job& job, std::vector<Ended>& ended) {
    if (!job.in_flight) return;
    release_claim(job.call->transfer);
    job.in_flight = false;
    Host& host = *job.host;
    --host.running;
    const auto now = Steady::now();
    host.progress = now;
    host.answered = true;
    long version = 0;
    curl_easy_getinfo(job.call->handle.get(), CURLINFO_HTTP_VERSION, &version);
    if (version >= CURL_HTTP_VERSION_2_0) host.multiplexed = true;
    settle(job);
    if (!host.waiting.empty()) admit(host, now, ended);
  }

  Socket* find(curl_socket_t socket) {
    auto at = sockets_.find(socket);
    return at == sockets_.end() ? nullptr : at->second.get();
  }

  Socket& record(curl_socket_t socket) {
    auto& at = sockets_[socket];
    if (!at) at = std::make_unique<Socket>(io_, ++serial_);
    return *at;
  }

  void drop_if_unused(curl_socket_t socket) {
    auto at = sockets_.find(socket);
    if (at != sockets_.end() && at->second->unused()) sockets_.erase(at);
  }

  bool is_connection(const Job& job, curl_socket_t socket) const {
    return job.client->state()->shares[index_].is_connection(socket);
  }

  // The transfer is on `socket`, a connection of the lane's share of its client (curl names
  // the socket it waits on; the name resolver's is no connection).
  void attach(CURL* easy, curl_socket_t socket) {
    auto at = jobs_.find(easy);
    if (at == jobs_.end()) return;
    Job& job = *at->second;
    Socket* now = find(socket);
    if (now && job.on == socket && job.on_id == now->id) return;
    if (!is_connection(job, socket)) return;
    detach(job);
    Socket& on = record(socket);
    ++on.users;
    job.on = socket;
    job.on_id = on.id;
  }

  // The transfer is on no connection now; whether the one it was on is still in use by
  // another of the lane's transfers.
  bool detach(Job& job) {
    const curl_socket_t socket = std::exchange(job.on, CURL_SOCKET_BAD);
    Socket* was = find(socket);
    if (!was || was->id != job.on_id) return false;  // closed since
    if (--was->users > 0) return true;
    drop_if_unused(socket);
    return false;
  }

  // Where a connection's fate is decided, once its transfer has ended: curl keeps every
  // connection it can, and the lane lets it keep one only while the host has queued calls to
  // take it or fewer than `Host::connections` idle ones beside it. A connection still in use
  // (another transfer took it, or streams of HTTP/2) is not idle, whatever order the answers
  // came in.
  void settle(Job& job) {
    const curl_socket_t socket = job.on;
    Socket* on = find(socket);
    const bool open = on && on->id == job.on_id;
    if (detach(job) || !open || !job.host->waiting.empty()) return;
    auto& share = job.client->state()->shares[index_];
    if (!share.is_connection(socket)) return;  // curl has closed it
    const std::size_t idle_beside = share.idle_to(job.call->transfer.origin, [&](curl_socket_t s) {
      const Socket* other = find(s);
      return s == socket || (other && other->users > 0);
    });
    // While calls wait for a descriptor, a host with none queued keeps no idle connection.
    if (idle_beside < Host::connections && !connections().short_of()) return;
    share.retire(socket);
    sweeps_.try_emplace(job.client->state(), job.client);
    // A sweep a second after the retirement finds curl free to look (it looked over the share a
    // second or more before, or after the retirement, which closed the socket then). Spares
    // retired close together share one sweep, a little later for the first of them.
    const auto due = Steady::now() + sweep_after;
    if (!sweeps_due_.empty() && due - sweeps_due_.back() < sweep_together)
      sweeps_due_.back() = due;
    else
      sweeps_due_.push_back(due);
    arm_sweep();
  }

  // A spare connection's socket closes within about a second: curl looks over a share's idle
  // connections, and closes the dead ones, at most once a second, when a transfer asks for a
  // connection. A lane whose host is not called again would leave the socket open for good, so
  // a sweeper asks for one.
  static constexpr std::chrono::milliseconds sweep_after{1000};
  static constexpr std::chrono::milliseconds sweep_together{100};

  void arm_sweep() {
    if (sweep_armed_ || sweeps_.empty()) return;
    if (sweeps_due_.empty()) sweeps_due_.push_back(Steady::now() + sweep_after);
    sweep_armed_ = true;
    sweep_timer_.expires_at(sweeps_due_.front());
    sweep_timer_.async_wait(asio::bind_executor(strand_, [this](const boost::system::error_code& error) {
      if (!error) sweep();
    }));
  }

  void sweep() {
    std::vector<Ended> ended;
    {
      Acting acting(this);
      sweep_armed_ = false;
      if (!multi_) return;
      const auto now = Steady::now();
      while (!sweeps_due_.empty() && sweeps_due_.front() <= now) sweeps_due_.pop_front();
      for (auto& [state, client] : sweeps_) {
        Easy handle = sweeper(*client->state(), index_);
        CURL* easy = handle.get();
        if (!easy || curl_multi_add_handle(multi_, easy) != CURLM_OK) continue;
        sweepers_.emplace(easy, Sweeper{client, std::move(handle)});
        launched_ = true;
      }
      ended = collect();
    }
    complete(ended);
  }

  // Once no sweeper is in curl: the clients whose spare sockets are all closed need no sweep;
  // the others get the next one due, or one a second later.
  void settle_sweeps() {
    if (!sweepers_.empty() || sweeps_.empty()) return;
    std::erase_if(sweeps_, [&](const auto& entry) { return !entry.second->state()->shares[index_].has_retired(); });
    if (sweeps_.empty()) sweeps_due_.clear();
    arm_sweep();
  }

  void forget_idle_hosts() {
    std::erase_if(hosts_, [](const auto& entry) {
      const Host& host = entry.second;
      return host.running == 0 && host.waiting.empty();
    });
  }

  static int on_socket(CURL* easy, curl_socket_t socket, int what, void* user, void*) {
    auto& self = *static_cast<Lane*>(user);
    if (what == CURL_POLL_REMOVE) {
      self.stop_watching(easy, socket);
      return 0;
    }
    self.attach(easy, socket);
    Socket& watch = self.record(socket);
    if (!watch.watched) {
      boost::system::error_code error;
      watch.descriptor.assign(socket, error);
      if (error) {
        // Only this transfer fails: -1 would leave the whole multi unusable.
        self.drop_if_unused(socket);
        self.unwatchable_.emplace_back(easy, error);
        return 0;
      }
      watch.watched = true;
      watch.generation = ++self.serial_;
    }
    watch.parked = false;
    watch.wanted = what;
    self.arm(socket, watch);
    return 0;
  }

  // Only noted here: the timer is set once curl's call returns (`settle`), so a burst of changes
  // sets it once, and a deadline curl moves later keeps the earlier wake-up.
  static int on_timer(CURLM*, long ms, void* user) {
    auto& self = *static_cast<Lane*>(user);
    if (ms < 0)
      self.curl_due_.reset();
    else
      self.curl_due_ = Steady::now() + std::chrono::milliseconds(ms);
    return 0;
  }

  // Sets the timer for curl's deadline unless it already wakes no later. Waking early costs a
  // check; re-setting costs a timer change and a cancelled wait for every one curl makes.
  void settle_timer() {
    if (!curl_due_ || (timer_due_ && *timer_due_ <= *curl_due_)) return;
    timer_due_ = curl_due_;
    const std::uint64_t generation = ++timer_generation_;
    timer_.expires_at(*curl_due_);
    timer_.async_wait(asio::bind_executor(strand_, [this, generation](const boost::system::error_code& error) {
      if (!error) timed_out(generation);
    }));
  }

  // curl no longer needs the socket. A kept connection's socket is often named again by the
  // next transfer in the same call (a queued call taking the connection a transfer left), so
  // its watch stays registered until the call ends rather than leaving the epoll set and
  // joining it again. Only a connection's socket: its closing always comes through
  // `close_socket`, which drops the record first.
  void stop_watching(CURL* easy, curl_socket_t socket) {
    Socket* watch = find(socket);
    if (!watch || !watch->watched) return;
    auto job = jobs_.find(easy);
    if (job == jobs_.end() || !is_connection(*job->second, socket)) {
      unwatch(*watch);
      drop_if_unused(socket);
      return;
    }
    watch->wanted = 0;
    watch->parked = true;
  }

  void release_parked() {
    std::erase_if(sockets_, [this](auto& entry) {
      Socket& s = *entry.second;
      if (s.parked) unwatch(s);
      return s.unused();
    });
  }

  // The descriptor leaves the io_context (its waits end as aborted) and the record is ready for
  // another watch.
  void unwatch(Socket& s) {
    if (s.watched) s.descriptor.release();  // curl closes the socket itself
    s.watched = s.parked = s.reading = s.writing = false;
    s.wanted = 0;
  }

  void arm(curl_socket_t socket, Socket& watch) {
    using Wait = asio::posix::stream_descriptor::wait_type;
    auto wait = [&](Wait type, bool& pending, int flag) {
      if (pending) return;
      pending = true;
      watch.descriptor.async_wait(
          type, asio::bind_executor(strand_, [this, socket, generation = watch.generation,
                                              flag](const boost::system::error_code& error) {
            ready(socket, generation, flag, error);
          }));
    };
    if (watch.wanted & CURL_POLL_IN) wait(Wait::wait_read, watch.reading, CURL_CSELECT_IN);
    if (watch.wanted & CURL_POLL_OUT) wait(Wait::wait_write, watch.writing, CURL_CSELECT_OUT);
  }

  void ready(curl_socket_t socket, std::uint64_t generation, int flag, const boost::system::error_code& error) {
    std::vector<Ended> ended;
    {
      Acting acting(this);
      // The watch the wait was made on, if it is still there.
      auto current = [&]() -> Socket* {
        Socket* s = find(socket);
        return s && s->watched && s->generation == generation ? s : nullptr;
      };
      Socket* watch = current();
      if (!watch || !multi_) return;
      (flag == CURL_CSELECT_IN ? watch->reading : watch->writing) = false;
      if (watch->parked || error == asio::error::operation_aborted) return;
      act(socket, error ? CURL_CSELECT_ERR : flag);
      if ((watch = current()) && !watch->parked) arm(socket, *watch);
      ended = collect();
    }
    complete(ended);
  }

  void timed_out(std::uint64_t generation) {
    std::vector<Ended> ended;
    {
      Acting acting(this);
      if (generation != timer_generation_ || !multi_) return;
      timer_due_.reset();
      // Woken for a deadline curl has since moved later, or dropped.
      if (curl_due_ && *curl_due_ <= Steady::now()) run_timeout();
      ended = collect();
    }
    complete(ended);
  }

  void act(curl_socket_t socket, int flags) {
    int running = 0;
    curl_multi_socket_action(multi_, socket, flags, &running);
  }

  // curl names its next deadline afresh after a run for time (none named: none left).
  void run_timeout() {
    curl_due_.reset();
    act(CURL_SOCKET_TIMEOUT, 0);
  }

  // The transfers curl has ended, out of the multi, and the calls queued behind them started.
  std::vector<Ended> collect() {
    std::vector<Ended> ended;
    // curl starts a transfer just handed to it, and carries on after one ends, from a timer of
    // 0 ms: run those now, without the hop through the io_context (a few times at most, so a
    // curl that keeps asking does not hold this thread).
    for (int round = 0;; ++round) {
      gather(ended);
      const bool due = std::exchange(launched_, false) || (curl_due_ && *curl_due_ <= Steady::now());
      if (!due || round == 8) break;
      run_timeout();
    }
    release_parked();
    settle_timer();
    forget_idle_hosts();
    arm_queue();
    settle_sweeps();
    return ended;
  }

  void gather(std::vector<Ended>& ended) {
    const std::size_t first = ended.size();
    for (auto [easy, error] : std::exchange(unwatchable_, {})) {
      auto at = jobs_.find(easy);
      if (at == jobs_.end()) continue;
      curl_multi_remove_handle(multi_, easy);
      // Before the request went out the call may safely be made again; after, it may not.
      const bool sent = at->second->call->transfer.wire.sent;
      Failure failure{sent ? Kind::other : Kind::connect, "cannot watch the connection: " + error.message(),
                      error.value()};
      ended.push_back({std::move(at->second), std::nullopt, std::move(failure)});
      jobs_.erase(at);
    }
    int left_in_multi = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &left_in_multi)) {
      if (message->msg != CURLMSG_DONE) continue;
      CURL* easy = message->easy_handle;
      CURLcode code = message->data.result;
      curl_multi_remove_handle(multi_, easy);
      if (auto at = jobs_.find(easy); at != jobs_.end()) {
        ended.push_back({std::move(at->second), code});
        jobs_.erase(at);
      } else {
        sweepers_.erase(easy);
      }
    }
    // Calls started here may end at once (a limit already past); those hold no place.
    for (std::size_t i = first; i < ended.size(); ++i) left(*ended[i].job, ended);
  }

  // After curl's call: reading the outcome takes the client's own locks, and the task resumes on
  // its own executor. The load drops first, so a call made once this one is answered sees it.
  void complete(std::vector<Ended>& ended) {
    load -= ended.size();
    for (auto& [job, code, failure] : ended) {
      Outcome outcome = failure ? std::unexpected(std::move(*failure))
                        : code  ? finish(*job->client->state(), *job->call, *code)
                                : std::unexpected(leaving());
      auto done = std::move(job->done);
      job.reset();
      done(std::move(outcome));
    }
  }

  asio::io_context& io_;
  asio::strand<asio::io_context::executor_type> strand_;
  const std::size_t index_;  // which of the client's shares the lane's handles use
  asio::steady_timer timer_;
  CURLM* multi_;
  std::uint64_t timer_generation_ = 0;
  std::optional<Steady::time_point> curl_due_;   // when curl wants to be called; nothing: never
  std::optional<Steady::time_point> timer_due_;  // when timer_ wakes; nothing: not set
  std::uint64_t serial_ = 0;  // the last record's id or watch's generation
  // One record a socket the lane watches or its transfers are on.
  std::unordered_map<curl_socket_t, std::unique_ptr<Socket>> sockets_;
  std::unordered_map<CURL*, std::unique_ptr<Job>> jobs_;
  std::map<HostKey, Host> hosts_;
  asio::steady_timer queue_timer_;
  std::optional<Steady::time_point> queue_due_;
  std::uint64_t queue_generation_ = 0;
  // Clients whose spare connections wait for curl to close their sockets, and the sweepers in
  // curl for them.
  std::map<const Client::State*, std::shared_ptr<const Client>> sweeps_;
  std::unordered_map<CURL*, Sweeper> sweepers_;
  std::deque<Steady::time_point> sweeps_due_;
  asio::steady_timer sweep_timer_;
  bool sweep_armed_ = false;
  // Transfers whose socket asio could not watch, ended after curl's call returns.
  std::vector<std::pair<CURL*, boost::system::error_code>> unwatchable_;
  bool launched_ = false;  // a transfer was handed to curl and not yet started
  bool stopped_ = false;
};

}  // namespace

void forget_socket(curl_socket_t socket) {
  if (acting_lane) acting_lane->forget(socket);
}

void socket_opened(Transfer& transfer) {
  const bool had_slot = transfer.claim == Transfer::Claim::slot;
  if (had_slot)
    transfer.claim = Transfer::Claim::none;  // the descriptor is the socket's now
  else
    release_claim(transfer);  // no idle connection served it after all
  connections().opened(had_slot);
}

void socket_closed() { connections().closed(); }

namespace {
void wake(Lane& lane) { lane.wake(); }
}  // namespace

namespace {

// A runtime's transfers: its lanes, and the runtime's stop, which ends every transfer at once
// with Kind::stopped.
class Transfers : public asio::execution_context::service {
 public:
  using key_type = Transfers;
  static inline asio::execution_context::id id;

  explicit Transfers(asio::io_context& io) : service(io) {
    for (std::size_t i = 0; i < lanes; ++i) lanes_[i] = std::make_unique<Lane>(io, i);
  }
  ~Transfers() override { close(); }

  void start(std::unique_ptr<Job> job, std::stop_token stop) {
    // Not under a lane's lock: a stop already asked for runs stop_all here and now.
    std::call_once(bound_, [&] { on_stop_.emplace(std::move(stop), StopAll{this}); });
    pick().start(std::move(job));
  }

  // The io_context is going: its tasks never resume, and their transfers end with it.
  void shutdown() override { close(); }

 private:
  struct StopAll {
    Transfers* self;
    void operator()() const {
      for (auto& lane : self->lanes_) lane->stop_all();
    }
  };

  // The lane with the fewest calls, the first of equals: one call at a time keeps to the first
  // lane and its kept connection, and a burst spreads over all of them.
  Lane& pick() {
    Lane* best = lanes_[0].get();
    std::size_t least = best->load.load(std::memory_order_relaxed);
    for (std::size_t i = 1; i < lanes && least > 0; ++i) {
      const std::size_t load = lanes_[i]->load.load(std::memory_order_relaxed);
      if (load < least) best = lanes_[i].get(), least = load;
    }
    ++best->load;
    return *best;
  }

  void close() {
    on_stop_.reset();
    for (auto& lane : lanes_) lane->close();
  }

  std::array<std::unique_ptr<Lane>, lanes> lanes_;
  std::once_flag bound_;
  std::optional<std::stop_callback<StopAll>> on_stop_;
};

}  // namespace

void connected(Transfer& transfer) {
  if (transfer.host) transfer.host->progress = Steady::now();
  release_claim(transfer);
}

void start(task::Runtime& runtime, std::shared_ptr<const Client> client, Request request, Done done) {
  auto job = std::make_unique<Job>();
  job->client = std::move(client);
  job->request = std::move(request);
  job->done = std::move(done);
  asio::use_service<Transfers>(runtime.io()).start(std::move(job), runtime.stop_token());
}

}  // namespace morva::http_lane
