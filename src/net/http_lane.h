#pragma once
// The lanes that run `http_client::fetch`: curl's multi interface driven from the runtime's
// io_context, eight multis a runtime, each on a strand of its own, with a queue per host, the
// connections each host keeps between calls, and the process's cap on connections. For the HTTP
// client only.

#include <functional>
#include <memory>

#include <curl/curl.h>

#include "net/http_client.h"
#include "task/runtime.h"

namespace morva::http_client {
struct Transfer;
}

namespace morva::http_lane {

using Done = std::move_only_function<void(http_client::Outcome)>;

// Runs the request (already past `http_client::refusal`) on the runtime's lane with the fewest
// calls; `done` gets its outcome once. Once the runtime is stopped, it ends at once with
// Kind::stopped.
void start(task::Runtime& runtime, std::shared_ptr<const http_client::Client> client, http_client::Request request,
           Done done);

// curl is about to close a connection's socket: the lane making curl's call drops its record
// of it (the watch, the transfers on it) first, while the number is still this socket's.
void forget_socket(curl_socket_t socket);

// The process's connections (http_client::connections_within): a connection's socket was made
// for the transfer, or one was closed.
void socket_opened(http_client::Transfer& transfer);
void socket_closed();

// A client's calls to one origin on one lane.
struct Host;
// The transfer has connected, on a new connection or a kept one (its request is about to go
// out): its host makes progress, and what it claimed for a connection is its connection now.
void connected(http_client::Transfer& transfer);

}  // namespace morva::http_lane
