/*
 * Serves one SOCKS client. SocksRequestReader reads the request field by field, the target is
 * dialled through the current tunnel network, and a reply matching the request's version is sent.
 * On success the two connections are relayed. Any failure before the relay simply returns, which
 * ends the client's task.
 */
#include "access/socks_handler.h"

#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <array>
#include <memory>
#include <span>
#include <string>

#include "access/relay.h"
#include "access/socks_request.h"
#include "netstack/tunnel_network.h"
#include "platform/output.h"
#include "tunnel/session.h"

namespace orvo {
namespace {

// True only when every byte was written. Errors come back as false instead of being thrown.
asio::awaitable<bool> send(asio::ip::tcp::socket& conn, std::span<const std::uint8_t> bytes) {
    std::error_code ec;
    co_await asio::async_write(conn, asio::buffer(bytes.data(), bytes.size()), asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
}

// Reads the request field by field, each read exactly as long as the field.
// False when the client ended, failed or sent no SOCKS request.
asio::awaitable<bool> readRequest(asio::ip::tcp::socket& conn, SocksRequestReader& reader) {
    std::array<std::uint8_t, 256> work;  // every field is read into its start
    static_assert(kSocksLongestField <= 256);
    for (;;) {
        // wanted() is the exact length of the next field, and the static_assert ties the 256-byte
        // work buffer to kSocksLongestField.
        const std::size_t n = reader.wanted();
        std::error_code ec;
        // async_read waits until exactly n bytes have arrived, so a field split across TCP
        // segments is still handed to the reader whole.
        co_await asio::async_read(conn, asio::buffer(work.data(), n), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return false;
        switch (reader.take(std::span<const std::uint8_t>(work.data(), n))) {
            case SocksRequestReader::Next::Read:
                break;
            case SocksRequestReader::Next::SendMethodChoice:
                // The method choice must reach a SOCKS5 client before it sends the connect request
                // that the reader asks for next.
                if (!co_await send(conn, kSocks5MethodChoice)) co_return false;
                break;
            case SocksRequestReader::Next::Connect:
                co_return true;
            case SocksRequestReader::Next::Close:
                co_return false;
        }
    }
}

}  // namespace

asio::awaitable<void> handleSOCKS(std::shared_ptr<asio::ip::tcp::socket> client) {
    printLine("New SOCKS Connection!");
    SocksRequestReader reader;
    if (!co_await readRequest(*client, reader)) co_return;  // the socket closes with the task

    // Any version other than 4 is answered in the SOCKS5 reply format.
    const bool socks4 = reader.version() == 4;
    const std::string& target = reader.target();
    printLine((socks4 ? "SOCKS4 connecting to: " : "SOCKS5 connecting to: ") + target);

    TunnelNetwork* network = currentNetwork();
    Result<std::shared_ptr<TunnelConnection>> remote = fail("dial tcp " + target + ": the tunnel is not running");
    if (network != nullptr) remote = co_await network->dial(target);
    if (!remote) {
        printLine("Error: " + remote.error().message);
        // The failure reply is best effort. Its result is ignored because the task ends either
        // way.
        co_await send(*client, socks4 ? std::span<const std::uint8_t>(kSocks4Rejected) : std::span<const std::uint8_t>(kSocks5Failed));
        co_return;
    }
    // If the success reply cannot be written, the remote connection is closed here, since no relay
    // will ever own it.
    if (!co_await send(*client, socks4 ? std::span<const std::uint8_t>(kSocks4Granted) : std::span<const std::uint8_t>(kSocks5Succeeded))) {
        (*remote)->close();
        co_return;
    }
    // From here relayConnections closes both connections when either side ends.
    co_await relayConnections(client, *remote);
}

}  // namespace orvo
