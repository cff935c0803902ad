// How relayed connections end, through the real tunnel to the bed: a
// client's half-close reaches the server, the server's close ends the relay,
// and the tunnel stop ends the clients that the listeners accepted.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <sys/ioctl.h>

#include <array>
#include <cstdio>
#include <sstream>

#include "access/access_bed.h"
#include "access/local_client.h"
#include "access/rdp_forward.h"
#include "access/socks_proxy.h"
#include "access/socks_request.h"
#include "netstack/tunnel_network.h"
#include "support/open_descriptors.h"
#include "tunnel/network_thread.h"

namespace orvo {
namespace {

using namespace std::chrono_literals;
using test::Bytes;
using test::bytesOf;
using test::ipv4;
using test::port16;
using test::LocalClient;
using test::openDescriptors;
using test::operator+;

constexpr std::uint16_t kSocksPort = 1080;
constexpr std::uint16_t kForwardPort = 13389;

// The connections through the tunnel that are open now: one per relay.
std::size_t tunnelConnections() {
    std::shared_ptr<NetworkThread> thread = tunnelThread();
    if (thread == nullptr) return 0;
    return thread->call([] {
        TunnelNetwork* network = currentNetwork();
        return network != nullptr ? network->openConnections() : std::size_t{0};
    });
}

// How a client reaches the target: the local port, what it sends first and
// the reply it expects to that.
struct Way {
    const char* name;
    std::uint16_t port;
    Bytes request;
    Bytes reply;
};

struct Outcome {
    int ended = 0;  // clients that got their block back and then the end of the stream
    std::vector<std::string> failures;
};

// One client: sends a block to the echo server, half-closes and reads until
// the end of the stream.
asio::awaitable<void> halfCloseAndReadToTheEnd(asio::io_context& io, Way way, int k, Outcome& outcome) {
    constexpr std::size_t kBlock = 3000;
    const std::string who = std::string(way.name) + " client " + std::to_string(k);
    Bytes block(kBlock);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>((i * 31 + k) >> 2);
    asio::ip::tcp::socket socket(io);
    std::error_code ec;
    co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), way.port}, asio::redirect_error(asio::use_awaitable, ec));
    Bytes answer(way.reply.size());
    if (!ec) co_await asio::async_write(socket, asio::buffer(way.request), asio::redirect_error(asio::use_awaitable, ec));
    if (!ec && !answer.empty()) co_await asio::async_read(socket, asio::buffer(answer), asio::redirect_error(asio::use_awaitable, ec));
    if (ec || answer != way.reply) {
        outcome.failures.push_back(who + ": no reply, " + ec.message());
        co_return;
    }
    co_await asio::async_write(socket, asio::buffer(block), asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    Bytes echoed;
    std::array<std::uint8_t, 4096> buffer;
    while (!ec) {
        const std::size_t n = co_await socket.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
        echoed.insert(echoed.end(), buffer.begin(), buffer.begin() + n);
    }
    if (ec != asio::error::eof) {
        outcome.failures.push_back(who + ": " + ec.message() + " after " + std::to_string(echoed.size()) + " bytes");
    } else if (echoed != block) {
        outcome.failures.push_back(who + ": " + std::to_string(echoed.size()) + " bytes back, not the block");
    } else {
        ++outcome.ended;
    }
}

class RelayBed : public test::AccessBed {
protected:
    Way socks5(int port) const {
        return {"SOCKS5", kSocksPort, bytesOf({5, 1, 0, 5, 1, 0, 1}) + ipv4(site()) + port16(port),
                bytesOf(kSocks5MethodChoice) + bytesOf(kSocks5Succeeded)};
    }
    Way socks4(int port) const {
        return {"SOCKS4", kSocksPort, bytesOf({4, 1}) + port16(port) + ipv4(site()) + bytesOf({0}), bytesOf(kSocks4Granted)};
    }
    Way forward() const { return {"forward", kForwardPort, {}, {}}; }

    void startProxyAndForward(int forwardTargetPort) {
        startTheTunnel();
        auto proxy = startSOCKSProxy("1080");
        ASSERT_TRUE(proxy) << proxy.error().message;
        auto forward = startRDPForward(site(), std::to_string(forwardTargetPort));
        ASSERT_TRUE(forward) << forward.error().message;
    }
};

// Clients of all three ways at once (the bed's echo starts a process for
// each, so a few hundred take seconds) send a block to the echo server,
// half-close and read until the server's close: every one gets its block back
// and then the end of the stream. Their relays end with them, so descriptors
// and tunnel connections come back to where they were before the clients.
TEST_F(RelayBed, HalfClosingClientsGetTheEchoAndTheServersCloseAndTheirRelaysEnd) {
    startProxyAndForward(echoPort());
    // The tunnel probe's connection comes and goes in the first second.
    std::this_thread::sleep_for(1500ms);
    const std::size_t descriptorsBefore = openDescriptors();
    const std::size_t connectionsBefore = tunnelConnections();
    const std::vector<std::pair<Way, int>> ways = {{socks5(echoPort()), 120}, {socks4(echoPort()), 40}, {forward(), 40}};
    int total = 0;
    Outcome outcome;
    {
        asio::io_context io;
        for (const auto& [way, clients] : ways) {
            for (int k = 0; k < clients; ++k, ++total) {
                asio::co_spawn(io, halfCloseAndReadToTheEnd(io, way, k, outcome), asio::detached);
            }
        }
        const auto start = std::chrono::steady_clock::now();
        io.run_for(60s);
        std::printf("%d half-closing clients answered and closed in %.2f s\n", total,
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    EXPECT_EQ(outcome.ended, total) << "clients that got their echo and then the server's close";
    for (std::size_t i = 0; i < outcome.failures.size() && i < 10; ++i) ADD_FAILURE() << outcome.failures[i];

    // The relay closes its client only as it ends, so every relay has ended
    // once every client saw the end; the tunnel's side may take a moment.
    const auto limit = std::chrono::steady_clock::now() + 10s;
    while ((openDescriptors() > descriptorsBefore || tunnelConnections() > connectionsBefore) &&
           std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_LE(openDescriptors(), descriptorsBefore) << "while the tunnel runs";
    EXPECT_LE(tunnelConnections(), connectionsBefore) << "while the tunnel runs";
}

// A client that reads nothing from the bed's source, which sends without
// end: its relay is blocked writing to it.
struct StalledReader {
    LocalClient client;
    bool blocked(std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        int queued = 0, before = -1;
        // Once the bytes waiting at the client stop growing, both the
        // client's receive buffer and the relay's socket are full.
        while (std::chrono::steady_clock::now() < end) {
            ::ioctl(client.socket().native_handle(), FIONREAD, &queued);
            if (queued > 64 * 1024 && queued == before) return true;
            before = queued;
            std::this_thread::sleep_for(200ms);
        }
        return false;
    }
};

// Disconnect with clients that keep their handlers waiting (one connected
// and silent, one in the middle of its request) and relays blocked writing
// to clients that do not read, through the proxy and the forward. The stop
// ends them all at once instead of waiting out the network thread's drain
// limit (2 s); well below it is the bound here, not a speed target.
TEST_F(RelayBed, TheStopEndsTheClientsThatTheListenersAcceptedAtOnce) {
    const int source = bed_.number("source_port");
    startProxyAndForward(source);
    LocalClient silent, halfRequest;
    ASSERT_TRUE(silent.connect(kSocksPort));
    ASSERT_TRUE(halfRequest.connect(kSocksPort));
    ASSERT_TRUE(halfRequest.send(bytesOf({5, 1, 0, 5, 1, 0, 1, 10})));
    StalledReader throughProxy, throughForward;
    const Way proxied = socks5(source);
    ASSERT_TRUE(throughProxy.client.connect(kSocksPort));
    ASSERT_TRUE(throughProxy.client.send(proxied.request));
    EXPECT_EQ(throughProxy.client.read(proxied.reply.size(), 10s).bytes, proxied.reply);
    ASSERT_TRUE(throughProxy.client.send(bytesOf("1000000000000\n")));
    ASSERT_TRUE(throughForward.client.connect(kForwardPort));
    ASSERT_TRUE(throughForward.client.send(bytesOf("1000000000000\n")));
    ASSERT_TRUE(throughProxy.blocked(20s));
    ASSERT_TRUE(throughForward.blocked(20s));

    const auto start = std::chrono::steady_clock::now();
    stopTunnel();
    const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("stop with four waiting clients: %.3f s\n", took);
    EXPECT_LT(took, 1.0);

    // The one in the middle of its request has the method choice to read.
    EXPECT_TRUE(silent.readToEnd(5s).closed) << "closed by the stop";
    auto answered = halfRequest.readToEnd(5s);
    EXPECT_TRUE(answered.closed) << "closed by the stop";
    EXPECT_EQ(answered.bytes, bytesOf(kSocks5MethodChoice));
    for (StalledReader* stalled : {&throughProxy, &throughForward}) {
        auto rest = stalled->client.readToEnd(10s);
        EXPECT_TRUE(rest.closed) << "closed by the stop after " << rest.bytes.size() << " bytes";
    }
}

}  // namespace
}  // namespace orvo
