#include "tunnel/session.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <mutex>
#include <string_view>
#include <vector>

#include "platform/system_proxy.h"
#include "core/ip_address.h"
#include "core/secret.h"
#include "netstack/tunnel_network.h"
#include "tunnel/base64_hex.h"
#include "tunnel/network_thread.h"
#include "tunnel/tunnel_device.h"

namespace orvo {
namespace {

constexpr int kTunnelMtu = 1420;
constexpr auto kProbeDelay = std::chrono::seconds(1);

// The network thread exists from a start until the next stop. The lock only
// guards creating and ending it; everything below it is touched on that
// thread alone.
std::mutex threadMutex;
std::shared_ptr<NetworkThread> activeThread;

// Network-thread state.
std::unique_ptr<TunnelDevice> activeDev;
std::unique_ptr<TunnelNetwork> activeTun;  // the tunnel device handed to the engine
TunnelNetwork* activeTnet = nullptr;       // the handle everything dials through
std::vector<std::shared_ptr<SessionListener>> activeListeners;
bool activeTakesListeners = false;         // from a start until its stop
std::shared_ptr<asio::steady_timer> activeProbeDelay;  // cancelled by the stop

// Dials the server once, a second after the start, so the first handshake
// and the server's TCP state are warm when the user's connection follows.
asio::awaitable<void> probeTunnel(std::shared_ptr<asio::steady_timer> delay, std::string target) {
    delay->expires_after(kProbeDelay);
    std::error_code ec;
    co_await delay->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    TunnelNetwork* network = currentNetwork();
    if (network == nullptr) co_return;
    auto connection = co_await network->dial(target);
    if (connection) (*connection)->close();
}

Status startOnNetworkThread(const Config& config, const IpAddress& address, NetworkThread& thread) {
    activeTakesListeners = true;
    auto network = TunnelNetwork::create(thread.context().get_executor(), address, kTunnelMtu);
    if (!network) return std::unexpected(network.error());
    activeTun = std::move(*network);
    activeTnet = activeTun.get();

    auto device = TunnelDevice::create(thread.context(), *activeTun);
    if (!device) return std::unexpected(device.error());
    activeDev = std::move(*device);

    auto privateKeyHex = base64ToHex(config.PrivateKey);
    if (!privateKeyHex) return fail("Invalid Private Key: " + privateKeyHex.error().message);
    auto publicKeyHex = base64ToHex(config.PeerPublicKey);
    if (!publicKeyHex) return fail("Invalid Peer Public Key: " + publicKeyHex.error().message);

    const SecretString text =
        buildEngineConfig(privateKeyHex->view(), publicKeyHex->view(), config.Endpoint, !address.isV4());
    if (auto applied = activeDev->applyConfig(text.view()); !applied) return applied;
    if (auto up = activeDev->up(); !up) return up;

    activeProbeDelay = std::make_shared<asio::steady_timer>(thread.context());
    asio::co_spawn(thread.context(), probeTunnel(activeProbeDelay, config.ServerIP + ":" + config.ServerPort),
                   asio::detached);
    return {};
}

}  // namespace

SecretString buildEngineConfig(std::string_view privateKeyHex, std::string_view publicKeyHex,
                               std::string_view endpoint, bool ipv6Tunnel) {
    // The one peer takes every destination of the tunnel address's family.
    return joinSecret({"private_key=", privateKeyHex, "\npublic_key=", publicKeyHex, "\nendpoint=", endpoint,
                       ipv6Tunnel ? "\nallowed_ip=::/0\n" : "\nallowed_ip=0.0.0.0/0\n",
                       "persistent_keepalive_interval=25\n"});
}

Status startTunnel(const Config& config) {
    if (config.TunnelIP.empty() || config.PrivateKey.empty() || config.Endpoint.empty()) {
        return fail("config incomplete");
    }
    auto address = parseBareAddress(config.TunnelIP);
    if (!address) return std::unexpected(address.error());
    std::shared_ptr<NetworkThread> thread;
    {
        // A running tunnel, or the remains of a failed start, belong to the
        // next stop: a start touches neither.
        std::lock_guard lock(threadMutex);
        if (activeThread) return fail("a tunnel is already running: stop it first");
        activeThread = std::make_shared<NetworkThread>();
        thread = activeThread;
    }
    return thread->call([&] { return startOnNetworkThread(config, *address, *thread); });
}

void stopTunnel() {
    // First, before anything that can wait: a user who gives up on a slow
    // stop (a second Ctrl+C, a killed process) must not be left with the
    // system proxy pointing at a proxy that is gone.
    clearWindowsProxy();
    std::shared_ptr<NetworkThread> thread;
    {
        std::lock_guard lock(threadMutex);
        thread = std::move(activeThread);
    }
    if (thread) {
        thread->call([] {
            activeTakesListeners = false;
            if (activeProbeDelay) {
                activeProbeDelay->cancel();
                activeProbeDelay.reset();
            }
            if (activeDev) {
                activeDev->close();
                activeDev.reset();
            }
            activeTnet = nullptr;
            if (activeTun) {
                activeTun->close();
                activeTun.reset();
            }
            std::vector<std::shared_ptr<SessionListener>> listeners;
            listeners.swap(activeListeners);
            for (auto& listener : listeners) listener->close();
        });
        // The stop lets the tasks that the closing woke (relays, dials,
        // readers, and the handlers of the clients that the listeners
        // accepted, whose sockets the listeners closed) see their errors and
        // end on their own; whatever still runs after that ends with the
        // loop, its sockets closed as its task is destroyed.
        thread->stop();
        thread.reset();
    }
}

std::shared_ptr<NetworkThread> tunnelThread() {
    std::lock_guard lock(threadMutex);
    return activeThread;
}

TunnelNetwork* currentNetwork() { return activeTnet; }

void attachListener(std::shared_ptr<SessionListener> listener) {
    std::shared_ptr<NetworkThread> thread = tunnelThread();
    // Taken only while the tunnel that is running has not begun its stop;
    // otherwise nothing would ever close it, so it is closed now.
    const bool attached = thread && thread->call([&] {
        if (!activeTakesListeners) return false;
        activeListeners.push_back(listener);
        return true;
    });
    if (!attached) listener->close();
}

}  // namespace orvo
