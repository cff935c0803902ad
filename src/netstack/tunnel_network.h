// The tunnel network: lwIP as an in-process TCP/IP stack on an IP-level
// interface (no Ethernet) with one address. IP packets leave through the
// packet output (towards the WireGuard engine) and arrive through
// deliverPacket(); TCP connections are dialled with dial(). Everything here
// runs on the network thread; lwIP exists once per process, so only one
// network can be open at a time.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/error.h"
#include "core/ip_address.h"
#include "netstack/tunnel_connection.h"

struct netif;
struct pbuf;

namespace orvo {

class TunnelNetwork {
public:
    using PacketOutput = std::function<void(std::span<const std::uint8_t> packet)>;

    static Result<std::unique_ptr<TunnelNetwork>> create(const asio::any_io_executor& executor, const IpAddress& local,
                                                         int mtu);
    ~TunnelNetwork();
    TunnelNetwork(const TunnelNetwork&) = delete;
    TunnelNetwork& operator=(const TunnelNetwork&) = delete;

    // Where outgoing IP packets go; without one they are dropped.
    void setPacketOutput(PacketOutput output);
    // An IP packet from the tunnel for this host.
    void deliverPacket(std::span<const std::uint8_t> packet);
    // Packets that arrived together (one batch from the socket) are
    // delivered between these two: each connection then answers them once,
    // at endBurst(), with one ACK for all of them, where it would send one
    // for every segment or two. Far fewer packets travel back through the
    // tunnel; a receiver of GRO batches behaves the same way.
    void beginBurst();
    void endBurst();
    // Takes in the packets that already wait for this network (in a socket,
    // on a device) without waiting for more. It is called before lwIP's
    // timers run whenever some are due: a thread that wakes late then acts
    // on the ACKs that arrived in time, instead of timing out or probing for
    // the data they acknowledge.
    using PendingInput = std::function<void()>;
    void setPendingInput(PendingInput input);

    // Dials "tcp" to a literal host:port; fails at the deadline, when the
    // peer refuses, or when the network closes.
    asio::awaitable<Result<std::shared_ptr<TunnelConnection>>> dial(
        std::string_view address,
        std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

    // Aborts every connection: each fails here, and lwIP sends the peer a
    // reset through the packet output, so the far end closes too. The
    // network stays up for new dials.
    void abortConnections();
    // Aborts every connection (each fails), removes the interface and leaves
    // lwIP ready for the next network. Called by the destructor too.
    void close();
    bool isClosed() const { return closed_; }

    const IpAddress& localAddress() const { return local_; }
    int mtu() const { return mtu_; }
    std::size_t openConnections() const { return connections_.size(); }

    // Runs lwIP's timers that are due, after the pending input, and
    // schedules the next run; called after anything that may have started a
    // timer. Inside a burst it waits for the burst's end.
    void serviceTimers();

    // lwIP's output hook (public only for the C callbacks).
    static signed char outputPacket(struct netif* nif, struct pbuf* p);

private:
    friend class TunnelConnection;
    struct Interface;

    TunnelNetwork(const asio::any_io_executor& executor, const IpAddress& local, int mtu);
    Status attach();
    void forget(TunnelConnection* connection) { connections_.erase(connection); }
    // Schedules the next run of the timers, at once when one is due.
    void armWake();

    asio::any_io_executor executor_;
    IpAddress local_;
    int mtu_;
    std::unique_ptr<Interface> interface_;
    PacketOutput output_;
    PendingInput pendingInput_;
    bool takingInput_ = false;
    std::unordered_set<TunnelConnection*> connections_;
    asio::steady_timer timer_;
    std::chrono::steady_clock::time_point timerDue_ = std::chrono::steady_clock::time_point::max();
    std::vector<std::uint8_t> scratch_;
    bool closed_ = false;
    bool inBurst_ = false;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace orvo
