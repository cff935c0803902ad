// The tunnel session against the test bed's wireguard-go peer.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <chrono>

#include "bed_config.h"
#include "netstack/tunnel_network.h"
#include "tunnel/network_thread.h"
#include "tunnel/session.h"

namespace orvo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Runs a coroutine on the tunnel's network thread and waits for it.
template <typename T>
T onNetworkThread(std::function<asio::awaitable<T>()> task) {
    NetworkThread* thread = tunnelThread();
    if (thread == nullptr) return T(orvo::fail("no tunnel thread"));
    auto future = asio::co_spawn(thread->context(), std::move(task), asio::use_future);
    return future.get();
}

// Dials through the current network, sends the text and reads as much back.
Result<std::string> echoThroughTunnel(const std::string& target, const std::string& text, Clock::duration limit = 10s) {
    return onNetworkThread<Result<std::string>>([=]() -> asio::awaitable<Result<std::string>> {
        TunnelNetwork* network = currentNetwork();
        if (network == nullptr) co_return orvo::fail("no current network");
        auto connection = co_await network->dial(target, Clock::now() + limit);
        if (!connection) co_return std::unexpected(connection.error());
        auto sent = co_await (*connection)->writeAll(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
        if (!sent) co_return std::unexpected(sent.error());
        std::string back;
        std::uint8_t buffer[4096];
        while (back.size() < text.size()) {
            auto n = co_await (*connection)->readSome(buffer);
            if (!n) co_return std::unexpected(n.error());
            if (*n == 0) break;
            back.append(reinterpret_cast<const char*>(buffer), *n);
        }
        (*connection)->close();
        co_return back;
    });
}

class SessionBed : public testing::Test {
protected:
    void SetUp() override {
        auto bed = test::loadBed();
        if (!bed) GTEST_SKIP() << "no test bed (ORVO_BED_DIR)";
        bed_ = *bed;
    }
    void TearDown() override { stopTunnel(); }
    std::string echoTarget() const { return bed_.text("site_tunnel_ip") + ":" + bed_.text("echo_port"); }
    test::Bed bed_;
};

TEST_F(SessionBed, StartDialEchoStop) {
    const auto start = Clock::now();
    ASSERT_TRUE(startTunnel(bed_.clientConfig())) << "start";
    auto echoed = echoThroughTunnel(echoTarget(), "hello through the tunnel");
    const auto firstByte = Clock::now() - start;
    ASSERT_TRUE(echoed) << echoed.error().message;
    EXPECT_EQ(*echoed, "hello through the tunnel");
    std::printf("startTunnel to first echoed byte: %.1f ms\n", std::chrono::duration<double, std::milli>(firstByte).count());
    stopTunnel();
    EXPECT_EQ(tunnelThread(), nullptr);
}

}  // namespace
}  // namespace orvo
