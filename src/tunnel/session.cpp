#include "tunnel/session.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <future>
#include <mutex>
#include <string_view>
#include <vector>

#include "platform/proxy_record.h"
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
// For the next start; tests shorten it.
std::atomic<std::chrono::milliseconds> activeEndpointRefreshAfter{TunnelDevice::kEndpointRefreshAfter};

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

// The start's outcome, set once on the network thread. A start whose device
// was closed first never sets it; the promise then breaks.
using StartOutcome = std::shared_ptr<std::promise<Status>>;

// Creates the network and the device and applies the configuration; the
// outcome follows once the device has its endpoint, which for a host name is
// after a lookup that the network thread does not wait for.
Status beginStartOnNetworkThread(const Config& config, const IpAddress& address, NetworkThread& thread,
                                 const StartOutcome& outcome) {
    activeTakesListeners = true;
    auto network = TunnelNetwork::create(thread.context().get_executor(), address, kTunnelMtu);
    if (!network) return std::unexpected(network.error());
    activeTun = std::move(*network);
    activeTnet = activeTun.get();

    auto device = TunnelDevice::create(thread.context(), *activeTun, activeEndpointRefreshAfter.load());
    if (!device) return std::unexpected(device.error());
    activeDev = std::move(*device);

    auto privateKeyHex = base64ToHex(config.PrivateKey);
    if (!privateKeyHex) return fail("Invalid Private Key: " + privateKeyHex.error().message);
    auto publicKeyHex = base64ToHex(config.PeerPublicKey);
    if (!publicKeyHex) return fail("Invalid Peer Public Key: " + publicKeyHex.error().message);

    SecretString presharedKeyHex;
    if (!config.PresharedKey.empty()) {
        auto hex = base64ToHex(config.PresharedKey);
        if (!hex) return fail("Invalid Preshared Key: " + hex.error().message);
        presharedKeyHex = std::move(*hex);
    }

    const SecretString text = buildEngineConfig(privateKeyHex->view(), publicKeyHex->view(), config.Endpoint,
                                                !address.isV4(), presharedKeyHex.view());
    std::string probeTarget = config.ServerIP + ":" + config.ServerPort;
    activeDev->applyConfig(text.view(), [outcome, &thread, probeTarget = std::move(probeTarget)](Status applied) {
        if (applied && activeDev) applied = activeDev->up();
        if (applied) {
            activeProbeDelay = std::make_shared<asio::steady_timer>(thread.context());
            asio::co_spawn(thread.context(), probeTunnel(activeProbeDelay, probeTarget), asio::detached);
        }
        outcome->set_value(std::move(applied));
    });
    return {};
}

}  // namespace

SecretString buildEngineConfig(std::string_view privateKeyHex, std::string_view publicKeyHex,
                               std::string_view endpoint, bool ipv6Tunnel, std::string_view presharedKeyHex) {
    // The one peer takes every destination of the tunnel address's family.
    return joinSecret({"private_key=", privateKeyHex, "\npublic_key=", publicKeyHex,
                       presharedKeyHex.empty() ? "" : "\npreshared_key=", presharedKeyHex, "\nendpoint=", endpoint,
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
    auto outcome = std::make_shared<std::promise<Status>>();
    std::future<Status> started = outcome->get_future();
    Status begun = thread->call([&] { return beginStartOnNetworkThread(config, *address, *thread, outcome); });
    outcome.reset();  // the network thread holds it while the start is under way
    if (!begun) return begun;
    try {
        return started.get();
    } catch (const std::future_error&) {
        return fail("network thread stopped");
    }
}

void setEndpointRefreshAfter(std::chrono::milliseconds wait) { activeEndpointRefreshAfter = wait; }

void stopTunnel() {
    // First, before anything that can wait: a user who gives up on a slow
    // stop (a second Ctrl+C, a killed process) must not be left with the
    // system proxy pointing at a proxy that is gone. The record that we
    // switched it on goes with it.
    clearWindowsProxy();
    removeProxyRecord();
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
