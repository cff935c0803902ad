// The running WireGuard device: the engine, its UDP transport and logger,
// and the tunnel network attached as the engine's packet interface. Lives on
// the network thread. Created down; configured with the configuration
// protocol's text; brought up; closed, which also closes the network so every
// connection through it fails.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "core/error.h"

namespace asio {
class io_context;
}

namespace orvo {

class TunnelNetwork;

class TunnelDevice {
public:
    static constexpr std::chrono::milliseconds kEndpointRefreshAfter = std::chrono::minutes(2);

    // The network is the tunnel device handed to the engine: packets it sends
    // are sealed to the peer, packets the engine opens are delivered to it.
    // An endpoint named by host is looked up again when its peer has had no
    // handshake for `refreshAfter` (the WireGuard tools' practice for
    // dynamic DNS).
    static Result<std::unique_ptr<TunnelDevice>> create(asio::io_context& context, TunnelNetwork& network,
                                                        std::chrono::milliseconds refreshAfter = kEndpointRefreshAfter);
    ~TunnelDevice();
    TunnelDevice(const TunnelDevice&) = delete;
    TunnelDevice& operator=(const TunnelDevice&) = delete;

    // Applies the configuration protocol's text. An endpoint named by host
    // ("name:port", "[v6]:port") is looked up first, off this thread, and the
    // engine gets the address found; a name that does not resolve fails the
    // whole text. `done` gets the outcome on the network thread: at once when
    // the text names no host, and never once the device is closed.
    void applyConfig(std::string_view text, std::function<void(Status)> done);
    // Binds the UDP transport (the configured listen port, else any) and
    // starts exchanging traffic with the peers.
    Status up();
    // Stops the engine, closes the transport and the network.
    void close();

    // The configuration protocol's "get" text (holds the private key: never
    // log it).
    std::string configText() const;
    std::uint16_t listenPort() const;

    struct Impl;

private:
    explicit TunnelDevice(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace orvo
