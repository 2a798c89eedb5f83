#pragma once
// The page's cloud bridge commands.

#include <utility>

#include <boost/asio/awaitable.hpp>

#include "framework/app.h"

namespace morva::commands {

// "set_mode": {"mode": "none" | "cloud", "config": {"api_url": ...}}; answers null.
boost::asio::awaitable<void> set_mode(framework::App& app, framework::InvokeRequest call, framework::Responder r);
// "get_current_mode": "none" or "cloud".
boost::asio::awaitable<void> get_current_mode(framework::App& app, framework::InvokeRequest call,
                                              framework::Responder r);

}  // namespace morva::commands
