#include "shell/ssh_bridge.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/generic/stream_protocol.hpp>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <array>
#include <future>
#include <memory>

#include "netstack/tunnel_connection.h"
#include "netstack/tunnel_network.h"
#include "tunnel/network_thread.h"
#include "tunnel/session.h"

namespace orvo {
namespace {

constexpr std::size_t relayChunk = 32 * 1024;

// Both sides of one bridge; whichever direction ends first closes both.
struct Bridge {
    std::shared_ptr<TunnelConnection> tunnel;
    asio::generic::stream_protocol::socket local;

    Bridge(std::shared_ptr<TunnelConnection> connection, asio::io_context& context)
        : tunnel(std::move(connection)), local(context) {}

    void end() {
        tunnel->close();
        std::error_code ignored;
        local.close(ignored);
    }
};

asio::awaitable<void> tunnelToLocal(std::shared_ptr<Bridge> bridge) {
    std::array<std::uint8_t, relayChunk> buffer;
    for (;;) {
        auto n = co_await bridge->tunnel->readSome(buffer);
        if (!n || *n == 0) break;
        std::error_code ec;
        co_await asio::async_write(bridge->local, asio::buffer(buffer.data(), *n),
                                   asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
    }
    bridge->end();
}

asio::awaitable<void> localToTunnel(std::shared_ptr<Bridge> bridge) {
    std::array<std::uint8_t, relayChunk> buffer;
    for (;;) {
        std::error_code ec;
        const std::size_t n =
            co_await bridge->local.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
        if (ec || n == 0) break;
        auto sent = co_await bridge->tunnel->writeAll(std::span<const std::uint8_t>(buffer.data(), n));
        if (!sent) break;
    }
    bridge->end();
}

}  // namespace

Result<NativeSocket> dialBridged(const std::string& address, std::chrono::steady_clock::time_point deadline) {
    std::shared_ptr<NetworkThread> thread = tunnelThread();
    if (thread == nullptr) return fail("dial tcp " + address + ": the tunnel is not running");
    auto pair = createSocketPair();
    if (!pair) return std::unexpected(pair.error());

    // The relay's end belongs to the network thread from here on; until it
    // is adopted there, the promise's owner closes it.
    struct Handover {
        NativeSocket relayEnd;
        std::promise<Status> done;
        bool adopted = false;
        ~Handover() {
            if (!adopted) closeSocket(relayEnd);
        }
    };
    auto handover = std::make_shared<Handover>();
    handover->relayEnd = pair->second;
    std::future<Status> result = handover->done.get_future();

    // Only the task holds the handover: if the network thread ends before the
    // task has run, the promise breaks and the wait below returns.
    auto& context = thread->context();
    asio::co_spawn(
        context,
        [handover = std::move(handover), address, deadline, &context]() -> asio::awaitable<void> {
            TunnelNetwork* network = currentNetwork();
            if (network == nullptr) {
                handover->done.set_value(fail("dial tcp " + address + ": the tunnel is not running"));
                co_return;
            }
            auto connection = co_await network->dial(address, deadline);
            if (!connection) {
                handover->done.set_value(std::unexpected(connection.error()));
                co_return;
            }
            auto bridge = std::make_shared<Bridge>(*connection, context);
            std::error_code ec;
            bridge->local.assign(asio::generic::stream_protocol(socketPairFamily(), 0), handover->relayEnd, ec);
            if (ec) {
                (*connection)->close();
                handover->done.set_value(fail("bridge: " + ec.message()));
                co_return;
            }
            handover->adopted = true;
            asio::co_spawn(context, tunnelToLocal(bridge), asio::detached);
            asio::co_spawn(context, localToTunnel(bridge), asio::detached);
            handover->done.set_value(Status{});
        },
        asio::detached);
    // Holding the thread while waiting would keep its loop, and with it the
    // task's promise, alive past a stop.
    thread.reset();

    Status dialed;
    try {
        dialed = result.get();
    } catch (const std::future_error&) {
        // The network thread ended before the dial finished (tunnel stopped).
        dialed = fail("dial tcp " + address + ": the tunnel was stopped");
    }
    if (!dialed) {
        closeSocket(pair->first);
        return std::unexpected(dialed.error());
    }
    return pair->first;
}

}  // namespace orvo
