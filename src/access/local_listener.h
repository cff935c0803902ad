// Local TCP listeners for the running tunnel: a listener on the loopback
// interface, attached to the session so that the tunnel stop closes it and
// every client it accepted, and its accept loop, which starts one task per
// accepted client.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <functional>
#include <memory>
#include <string_view>

#include "core/error.h"

namespace orvo {

// Serves one accepted client until it ends. The listener keeps a weak hold
// on the socket: closing the listener closes the socket too, and every wait
// on it ends with an error.
using ClientTask = std::function<asio::awaitable<void>(std::shared_ptr<asio::ip::tcp::socket> client)>;

// Listens on 127.0.0.1:port (port as a decimal text) on the tunnel's network
// thread, attaches the listener to the session and starts the accept loop,
// which runs `serve` for every client as a task of its own until the listener
// is closed. The tunnel stop closes the listener and the clients still being
// served, so that none of them keeps the stop waiting (a client that never
// finishes its request, or one that does not read what is relayed to it).
// Fails with the listening error, for instance when the port is taken, or
// when no tunnel is running.
Status startLocalListener(std::string_view port, ClientTask serve);

}  // namespace orvo
