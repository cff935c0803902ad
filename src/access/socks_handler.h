// Serving one client of the SOCKS proxy, on the network thread.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <memory>

namespace orvo {

// Reads the client's SOCKS4 or SOCKS5 request, dials its target through the
// current tunnel network, replies and relays until one side ends. A
// malformed or truncated request closes the connection without a reply; a
// failed dial prints "Error:" and the error and sends the failure reply.
asio::awaitable<void> handleSOCKS(std::shared_ptr<asio::ip::tcp::socket> client);

}  // namespace orvo
