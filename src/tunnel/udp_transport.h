// The engine's UDP transport: one IPv4 and (where the system has it) one
// IPv6 socket on the same port, on the network thread. Received datagrams go
// to the receiver as they arrive; a burst is drained without waiting again.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "core/error.h"
#include "wireguard/endpoint.h"

namespace asio {
class io_context;
}

namespace orvo {

class UdpTransport {
public:
    // The datagram buffer may be changed by the receiver (decrypted in place).
    using Receiver = std::function<void(std::span<std::uint8_t> datagram, const wg::Endpoint& from)>;
    // Called after each drained burst, so the receiver can flush its work.
    using BurstEnd = std::function<void()>;

    UdpTransport(asio::io_context& context, Receiver receiver, BurstEnd burstEnd);
    ~UdpTransport();
    UdpTransport(const UdpTransport&) = delete;
    UdpTransport& operator=(const UdpTransport&) = delete;

    // Binds to the port (0: the system picks one) and starts receiving.
    Status open(std::uint16_t port);
    void send(const wg::Endpoint& to, std::span<const std::uint8_t> datagram);
    // Takes in the datagrams already queued on the sockets, in bursts, without
    // waiting for more (at most a few bursts each). Only where the system has
    // a batch receive (Linux); elsewhere the datagrams wait for their handler.
    void receivePending();
    void close();
    std::uint16_t port() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace orvo
