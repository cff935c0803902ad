/*
 * Forwards local remote-desktop clients through the tunnel. startRDPForward opens the loopback
 * listener with forwardClient as the per-client task, and runRemoteDesktopMode starts that
 * forward, then launches the client program. Each accepted client dials the fixed target through
 * the current tunnel network and hands both connections to the relay.
 */
#include "access/rdp_forward.h"

#include <chrono>
#include <memory>

#include "access/local_listener.h"
#include "access/relay.h"
#include "netstack/tunnel_network.h"
#include "platform/output.h"
#include "platform/process.h"
#include "tunnel/session.h"

namespace orvo {
namespace {

constexpr auto kDialDeadline = std::chrono::seconds(10);

// Forwards one accepted client to the target; the client connection is
// closed whenever this ends.
asio::awaitable<void> forwardClient(std::shared_ptr<asio::ip::tcp::socket> client, std::string target) {
    printLine("RDP connection incoming, connecting to: " + target);
    // The deadline is fixed once, before the network is looked up, so the whole dial gets at most
    // 10 seconds.
    const auto deadline = std::chrono::steady_clock::now() + kDialDeadline;
    TunnelNetwork* network = currentNetwork();
    // Starts as a failure so that a missing network takes the same error path as a failed dial.
    Result<std::shared_ptr<TunnelConnection>> remote = fail("dial tcp " + target + ": the tunnel is not running");
    if (network != nullptr) remote = co_await network->dial(target, deadline);
    if (!remote) {
        printLine("RDP dial error: " + remote.error().message);
        co_return;
    }
    printLine("RDP connected!");
    co_await relayConnections(client, *remote);
}

}  // namespace

Status startRDPForward(const std::string& targetIP, const std::string& targetPort) {
    const std::string target = targetIP + ":" + targetPort;
    // The target is captured by value because the task outlives this call and runs once for every
    // client.
    auto started = startLocalListener(kForwardPort, [target](std::shared_ptr<asio::ip::tcp::socket> client) {
        return forwardClient(std::move(client), target);
    });
    // Returned unchanged: runRemoteDesktopMode adds its own "RDP Error: " prefix.
    if (!started) return started;
    printLine(std::string("RDP forward running on 127.0.0.1:") + kForwardPort + " \u2192 " + target);
    return {};
}

void openRDP() {
    (void)startProgram("mstsc.exe", {std::string("/v:127.0.0.1:") + kForwardPort});
}

Status runRemoteDesktopMode(const Config& config) {
    if (auto started = startRDPForward(config.ServerIP, config.ServerPort); !started) {
        return fail("RDP Error: " + started.error().message);
    }
    openRDP();
    return {};
}

}  // namespace orvo
