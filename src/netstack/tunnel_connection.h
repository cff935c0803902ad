// A TCP connection through the tunnel network, as an asynchronous byte
// stream for coroutines on the network thread. Reading hands lwIP's receive
// window back only as the reader consumes data, and writing waits for send
// buffer space, so a slow side slows the other down instead of filling memory.
#pragma once

#include <asio/awaitable.hpp>

#include <cstddef>
#include <deque>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "core/error.h"
#include "netstack/wake_signal.h"

struct tcp_pcb;
struct pbuf;

namespace orvo {

class TunnelNetwork;

class TunnelConnection {
public:
    ~TunnelConnection();
    TunnelConnection(const TunnelConnection&) = delete;
    TunnelConnection& operator=(const TunnelConnection&) = delete;

    // Reads at least one byte; 0 means the peer closed its side. An empty
    // buffer is an error.
    asio::awaitable<Result<std::size_t>> readSome(std::span<std::uint8_t> buffer);
    // Queues all of the data for sending.
    asio::awaitable<Status> writeAll(std::span<const std::uint8_t> data);
    // Sends FIN after what is queued; reading goes on. When the peer's FIN
    // has arrived as well, the connection lets go of lwIP's pcb (which ends
    // in TIME_WAIT on its own) and isOpen() turns false; what was received
    // can still be read.
    void shutdownWrite();
    // Graceful close (FIN); an abort (RST) if lwIP cannot queue the FIN.
    void close();
    // Ends the connection at once with a reset.
    void abort();

    bool isOpen() const { return pcb_ != nullptr; }
    const std::string& remote() const { return remote_; }

private:
    friend class TunnelNetwork;
    TunnelConnection(TunnelNetwork& network, tcp_pcb* pcb, std::string remote);

    static signed char onConnected(void* arg, tcp_pcb* pcb, signed char err);
    static signed char onReceive(void* arg, tcp_pcb* pcb, pbuf* p, signed char err);
    static signed char onSent(void* arg, tcp_pcb* pcb, std::uint16_t length);
    static void onError(void* arg, signed char err);
    void detach();
    void release();
    void fail(std::string message);

    TunnelNetwork* network_;
    tcp_pcb* pcb_;
    std::string remote_;
    std::deque<pbuf*> received_;  // data not yet read, oldest first
    std::size_t receivedOffset_ = 0;  // bytes of the oldest already read
    bool connecting_ = false;
    bool peerClosed_ = false;
    bool writeShut_ = false;
    std::string error_;
    WakeSignal readable_;
    WakeSignal writable_;
};

}  // namespace orvo
