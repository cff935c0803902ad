// The tunnel session: turns a Config into the one running WireGuard tunnel
// with its own in-process network, keeps it where the local access and the
// shell find it, and tears it down again.
//
// The running state (engine, network, session listeners) lives on the
// network thread; startTunnel and stopTunnel are called from the user
// interface thread and wait for the network thread to do the work.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "core/config.h"
#include "core/error.h"
#include "core/secret.h"

namespace orvo {

class NetworkThread;
class TunnelNetwork;

// A local listener opened for the running tunnel (SOCKS proxy, forward);
// stopTunnel closes it, which also closes the clients it accepted, and its
// accept loop then ends.
class SessionListener {
public:
    virtual ~SessionListener() = default;
    virtual void close() = 0;
};

// Brings the tunnel up from the record. On failure what was already created
// stays in place until stopTunnel clears it. While a tunnel runs, or a failed
// start has not been stopped, a start is refused and changes nothing.
Status startTunnel(const Config& config);

// How long an endpoint named by host goes without a handshake before it is
// looked up again (two minutes unless changed); taken by the next start.
void setEndpointRefreshAfter(std::chrono::milliseconds wait);

// Switches the system proxy off, then closes the engine (and with it the
// network and every connection through it) and the session listeners with
// their clients. Safe on a stopped system, where it only switches the proxy
// off.
void stopTunnel();

// The network thread of the running (or partly started) tunnel, or null.
// Holding it keeps the object alive; once the tunnel has stopped, calls on
// it return without running (see NetworkThread::call).
std::shared_ptr<NetworkThread> tunnelThread();

// On the network thread: the current network, or null when none is up.
TunnelNetwork* currentNetwork();

// Adds a listener to the session listeners (from any thread). Without a
// running tunnel, or once its stop has begun, the listener is closed at once.
void attachListener(std::shared_ptr<SessionListener> listener);

// The configuration text applied to the engine, with hex keys, in a buffer
// that wipes itself. The peer takes every IPv4 destination, or every IPv6
// one for an IPv6 tunnel address.
// A preshared key, when there is one, follows the public key.
SecretString buildEngineConfig(std::string_view privateKeyHex, std::string_view publicKeyHex,
                               std::string_view endpoint, bool ipv6Tunnel = false,
                               std::string_view presharedKeyHex = {});

}  // namespace orvo
