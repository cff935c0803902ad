#include "tunnel/session.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <mutex>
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
std::unique_ptr<NetworkThread> activeThread;

// Network-thread state.
std::unique_ptr<TunnelDevice> activeDev;
std::unique_ptr<TunnelNetwork> activeTun;  // the tunnel device handed to the engine
TunnelNetwork* activeTnet = nullptr;       // the handle everything dials through
std::vector<std::shared_ptr<SessionListener>> activeListeners;

NetworkThread& ensureThread() {
    std::lock_guard lock(threadMutex);
    if (!activeThread) activeThread = std::make_unique<NetworkThread>();
    return *activeThread;
}

// Dials the server once, a second after the start, so the first handshake
// and the server's TCP state are warm when the user's connection follows.
asio::awaitable<void> probeTunnel(Config config) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(kProbeDelay);
    std::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    TunnelNetwork* network = currentNetwork();
    if (network == nullptr) co_return;
    auto connection = co_await network->dial(config.ServerIP + ":" + config.ServerPort);
    if (connection) (*connection)->close();
}

Status startOnNetworkThread(const Config& config, const IpAddress& address, NetworkThread& thread) {
    auto network = TunnelNetwork::create(thread.context().get_executor(), address, kTunnelMtu);
    if (!network) {
        activeTun.reset();
        activeTnet = nullptr;
        return std::unexpected(network.error());
    }
    activeTun = std::move(*network);
    activeTnet = activeTun.get();

    auto device = TunnelDevice::create(thread.context(), *activeTun);
    if (!device) return std::unexpected(device.error());
    activeDev = std::move(*device);

    auto privateKeyHex = base64ToHex(config.PrivateKey);
    if (!privateKeyHex) return fail("Invalid Private Key: " + privateKeyHex.error().message);
    const SecretString privateHex(*privateKeyHex);
    wipeMemory(privateKeyHex->data(), privateKeyHex->size());

    auto publicKeyHex = base64ToHex(config.PeerPublicKey);
    if (!publicKeyHex) return fail("Invalid Peer Public Key: " + publicKeyHex.error().message);

    std::string text = buildEngineConfig(std::string(privateHex.view()), *publicKeyHex, config.Endpoint);
    const SecretString configText(text);
    wipeMemory(text.data(), text.size());
    if (auto applied = activeDev->applyConfig(configText.view()); !applied) return applied;
    if (auto up = activeDev->up(); !up) return up;

    asio::co_spawn(thread.context(), probeTunnel(config), asio::detached);
    return {};
}

}  // namespace

std::string buildEngineConfig(const std::string& privateKeyHex, const std::string& publicKeyHex,
                              const std::string& endpoint) {
    std::string text;
    text.reserve(256);
    text += "private_key=" + privateKeyHex + "\n";
    text += "public_key=" + publicKeyHex + "\n";
    text += "endpoint=" + endpoint + "\n";
    text += "allowed_ip=0.0.0.0/0\n";
    text += "persistent_keepalive_interval=25\n";
    return text;
}

Status startTunnel(const Config& config) {
    if (config.TunnelIP.empty() || config.PrivateKey.empty() || config.Endpoint.empty()) {
        return fail("config incomplete");
    }
    auto address = parseBareAddress(config.TunnelIP);
    if (!address) return std::unexpected(address.error());
    NetworkThread& thread = ensureThread();
    return thread.call([&] { return startOnNetworkThread(config, *address, thread); });
}

void stopTunnel() {
    std::unique_ptr<NetworkThread> thread;
    {
        std::lock_guard lock(threadMutex);
        thread = std::move(activeThread);
    }
    if (thread) {
        thread->call([] {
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
        // Let the tasks that the closing woke (relays, dials, readers) see
        // their errors and end on their own before the loop stops; whatever
        // still runs after that ends with the loop, its sockets closed as its
        // task is destroyed.
        for (int round = 0; round < 3; ++round) thread->call([] {});
        thread->stop();
        thread.reset();
    }
    clearWindowsProxy();
}

NetworkThread* tunnelThread() {
    std::lock_guard lock(threadMutex);
    return activeThread.get();
}

TunnelNetwork* currentNetwork() { return activeTnet; }

void attachListener(std::shared_ptr<SessionListener> listener) {
    NetworkThread* thread = tunnelThread();
    if (thread == nullptr) {
        // No tunnel: nothing would ever close it, so close it now.
        listener->close();
        return;
    }
    thread->call([&] { activeListeners.push_back(std::move(listener)); });
}

}  // namespace orvo
