// The one relay of the local access: copies bytes both ways between a local
// client and its connection through the tunnel, for the SOCKS proxy and the
// remote-desktop forward alike.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <cstddef>
#include <memory>

namespace orvo {

class TunnelConnection;

// Bytes per read and write in each direction. On the bed 16, 64 and 256 KiB
// all moved as much as a direct dial (relayed/direct 0.9 to 1.1, within the
// noise of the tunnel itself); 64 KiB is one full lwIP write and keeps a
// relay that has moved bulk data at no more than 128 KiB resident. The
// buffers are left untouched until data arrives, so an idle relay costs
// little memory.
inline constexpr std::size_t kRelayBufferSize = 64 * 1024;

// Runs on the network thread. A second task copies client to remote; this
// one copies remote to client. The client's end of stream is passed on to
// the remote as a half-close (FIN after what was queued), and the copying
// from the remote goes on: servers that wait for their client's end (echo,
// SSH, a remote desktop) answer and close. When the remote side ends (end of
// stream or an error), or the client side fails, the remote connection is
// closed, then the client connection, which also ends the second task.
asio::awaitable<void> relayConnections(std::shared_ptr<asio::ip::tcp::socket> client,
                                       std::shared_ptr<TunnelConnection> remote);

}  // namespace orvo
