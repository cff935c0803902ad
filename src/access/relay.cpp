#include "access/relay.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/error.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <span>

#include "netstack/tunnel_connection.h"

namespace orvo {
namespace {

// Default-initialised on purpose: the pages are touched only once data
// passes, so an idle relay does not hold its buffers in memory.
std::unique_ptr<std::uint8_t[]> relayBuffer() { return std::unique_ptr<std::uint8_t[]>(new std::uint8_t[kRelayBufferSize]); }

// Ends the relay from either direction: the remote connection first, then the
// client's. Each close wakes the other direction's wait with an error.
void closeBoth(asio::ip::tcp::socket& client, TunnelConnection& remote) {
    remote.close();
    std::error_code ignored;
    client.close(ignored);
}

asio::awaitable<void> copyClientToRemote(std::shared_ptr<asio::ip::tcp::socket> client,
                                         std::shared_ptr<TunnelConnection> remote) {
    auto buffer = relayBuffer();
    for (;;) {
        std::error_code ec;
        const std::size_t n = co_await client->async_read_some(asio::buffer(buffer.get(), kRelayBufferSize),
                                                               asio::redirect_error(asio::use_awaitable, ec));
        if (ec == asio::error::eof || (!ec && n == 0)) {
            // The client has finished sending: so does the remote's side,
            // and the other direction runs on until the remote ends.
            remote->shutdownWrite();
            co_return;
        }
        if (ec) break;
        auto written = co_await remote->writeAll(std::span<const std::uint8_t>(buffer.get(), n));
        if (!written) break;
    }
    closeBoth(*client, *remote);
}

}  // namespace

asio::awaitable<void> relayConnections(std::shared_ptr<asio::ip::tcp::socket> client,
                                       std::shared_ptr<TunnelConnection> remote) {
    asio::co_spawn(co_await asio::this_coro::executor, copyClientToRemote(client, remote), asio::detached);

    auto buffer = relayBuffer();
    for (;;) {
        auto n = co_await remote->readSome(std::span<std::uint8_t>(buffer.get(), kRelayBufferSize));
        if (!n || *n == 0) break;
        std::error_code ec;
        co_await asio::async_write(*client, asio::buffer(buffer.get(), *n), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
    }
    closeBoth(*client, *remote);
}

}  // namespace orvo
