#pragma once
// The HTTP client's pieces its lanes (net/http_lane.h) share: the client's state with its curl
// shares, one request made ready for curl (`prepare`) and what curl's end of it comes to
// (`finish`). For the client and its lanes only.

#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <curl/curl.h>

#include "net/http_client.h"

namespace morva::http_lane {
struct Host;
}

namespace morva::http_client {

struct EasyFree {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using Easy = std::unique_ptr<CURL, EasyFree>;

struct SlistFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistFree>;

// A runtime's transfers run on this many lanes, each a curl multi of its own on a strand of its
// own, so that several threads drive curl at once, as the eight threads of the old transfer pool
// did: a small request costs curl, TLS and the kernel about the same whichever way it runs, and
// on one multi a burst of them took turns (about four times as long). Each lane uses its own
// share of the client, so a connection is only ever driven by one lane, as curl asks.
constexpr std::size_t lanes = 8;

struct Client::State {
  Options options;
  // With an extra CA: the system roots and the extra certificates, read once for the client
  // rather than by curl for every new connection.
  TrustStore trust;
  Slist connect_to;

  // A lane's connections, DNS answers and TLS sessions, and its handles between requests.
  struct Share {
    CURLSH* handle = nullptr;
    // One lock per kind of shared data, as curl asks.
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
    // Handles between requests, to spare setting one up for each (the connections are the share's).
    std::mutex idle_lock;
    std::vector<Easy> idle;
    static constexpr std::size_t max_idle = 8;
    // The sockets of the share's connections that are open now, with their origins. curl opens
    // and closes those through the client's own functions, so the share learns of each closing
    // before it happens; a socket not in here (the name resolver's, say) may close with no word.
    // `retired`: connections shut down as spares whose sockets curl has not closed yet.
    std::mutex sockets_lock;
    std::unordered_map<curl_socket_t, std::string> sockets;
    std::unordered_set<curl_socket_t> retired;

    bool is_connection(curl_socket_t socket) {
      std::lock_guard lock(sockets_lock);
      return sockets.contains(socket);
    }
    // The open connections to `origin` that `busy` does not claim.
    template <class Busy>
    std::size_t idle_to(const std::string& origin, Busy&& busy) {
      std::lock_guard lock(sockets_lock);
      std::size_t n = 0;
      for (const auto& [socket, to] : sockets)
        if (to == origin && !busy(socket)) ++n;
      return n;
    }
    void opened(curl_socket_t socket, const std::string& origin) {
      std::lock_guard lock(sockets_lock);
      sockets[socket] = origin;
    }
    void closed(curl_socket_t socket) {
      std::lock_guard lock(sockets_lock);
      sockets.erase(socket);
      retired.erase(socket);
    }
    // Ends an idle connection curl keeps: the server sees it close now. curl finds it dead and
    // closes the socket the next time it looks over its idle connections, which the lane then
    // makes happen (`Lane::sweep`).
    void retire(curl_socket_t socket) {
      {
        std::lock_guard lock(sockets_lock);
        sockets.erase(socket);
        retired.insert(socket);
      }
      ::shutdown(socket, SHUT_RDWR);
    }
    bool has_retired() {
      std::lock_guard lock(sockets_lock);
      return !retired.empty();
    }

    ~Share() {
      idle.clear();  // before the share they use
      if (handle) curl_share_cleanup(handle);
    }
  };
  std::array<Share, lanes> shares;

  Easy acquire(std::size_t lane) {
    Share& share = shares[lane];
    {
      std::lock_guard lock(share.idle_lock);
      if (!share.idle.empty()) {
        Easy easy = std::move(share.idle.back());
        share.idle.pop_back();
        return easy;
      }
    }
    return Easy(curl_easy_init());
  }

  // Forgets the request's options (they point into it) and keeps the connections.
  void release(std::size_t lane, Easy easy) {
    curl_easy_reset(easy.get());
    Share& share = shares[lane];
    std::lock_guard lock(share.idle_lock);
    if (share.idle.size() < Share::max_idle) share.idle.push_back(std::move(easy));
  }
};

// The request of one transfer on the wire, for the refusal to send it again.
struct Wire {
  bool sent = false;         // the request went out and no answer has begun since
  bool sent_again = false;   // curl was about to send it a second time, and was stopped
};

// What one transfer gathers while curl runs it.
struct Transfer {
  const Request* request = nullptr;
  CURL* easy = nullptr;
  const Options* options = nullptr;
  Response response;
  bool skipped = false;  // an error answer's body, not read
  std::size_t received = 0;
  bool too_large = false;
  bool stopped = false;
  bool head_done = false;  // the final answer's status line and headers are in
  Wire wire;
  // curl's connect step (TCP and TLS) is over for this transfer: a connection of its own or a
  // kept one. Only then may a time-out be the request's own rather than the connecting's.
  bool connected = false;
  // The next header line is a status line: at the start, and after an interim answer or a
  // redirect curl follows. Anywhere else a line "HTTP/..." is no new answer.
  bool expect_status = true;
  bool conflicting_length = false;
  Client::State::Share* share = nullptr;  // whose connections the transfer uses
  std::string origin;                     // origin_of the request's URL
  // Under `fetch`: its host on the lane, told when the transfer has connected.
  http_lane::Host* host = nullptr;
  // What the lane counted the transfer as taking until it is on a connection: a descriptor of
  // the process's connections (`slot`), or an idle connection of its host (`reuse`).
  enum class Claim { none, slot, reuse } claim = Claim::none;
  int socket_errno = 0;  // why the last socket it asked for could not be made; 0: none
};

// One request made ready for curl: the handle with its options, and what they point into.
struct Call {
  Easy handle;
  Slist headers;
  Transfer transfer;
  std::array<char, CURL_ERROR_SIZE> error{};
  std::chrono::milliseconds total_timeout{0};
  std::size_t lane = 0;  // whose share the handle uses
};

// The origin a request's connections are for ("https://host:port" as written, lower case).
std::string origin_of(std::string_view url);

// Why a request is refused before anything is sent, if it is.
std::optional<Failure> refusal(const Request& request);

// The request as a curl handle on the lane's share of the client's connections.
std::expected<std::unique_ptr<Call>, Failure> prepare(Client::State& state, const Request& request, std::size_t lane);

// What a call that curl has ended with `code` comes to.
Outcome finish(Client::State& state, Call& call, CURLcode code);

// A handle that only has curl look over the lane's share of the client's idle connections and
// close those that are dead: it asks for a fresh connection, which it is refused before any
// socket is made, so nothing leaves the process.
Easy sweeper(Client::State& state, std::size_t lane);

// The failure of a call the runtime's stop ended.
Failure leaving();

}  // namespace morva::http_client
