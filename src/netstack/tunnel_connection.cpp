#include "netstack/tunnel_connection.h"

#include <lwip/pbuf.h>
#include <lwip/tcp.h>

#include <algorithm>

#include "netstack/lwip_error.h"
#include "netstack/tunnel_network.h"

namespace orvo {
namespace {

// What a pcb we no longer own does with data that still arrives: accept and
// drop it so the peer is not stalled while the close completes.
err_t discardReceived(void*, tcp_pcb* pcb, pbuf* p, err_t) {
    if (p != nullptr) {
        tcp_recved(pcb, p->tot_len);
        pbuf_free(p);
    }
    return ERR_OK;
}

}  // namespace

TunnelConnection::TunnelConnection(TunnelNetwork& network, tcp_pcb* pcb, std::string remote)
    : network_(&network), pcb_(pcb), remote_(std::move(remote)) {
    tcp_arg(pcb_, this);
    tcp_recv(pcb_, &TunnelConnection::onReceive);
    tcp_sent(pcb_, &TunnelConnection::onSent);
    tcp_err(pcb_, &TunnelConnection::onError);
    tcp_nagle_disable(pcb_);
}

TunnelConnection::~TunnelConnection() {
    close();
    for (pbuf* p : received_) pbuf_free(p);
    received_.clear();
    if (network_ != nullptr) network_->forget(this);
}

err_t TunnelConnection::onConnected(void* arg, tcp_pcb*, err_t err) {
    auto* self = static_cast<TunnelConnection*>(arg);
    if (self == nullptr) return ERR_OK;
    self->connecting_ = false;
    if (err != ERR_OK && self->error_.empty()) self->error_ = lwipErrorText(err);
    self->writable_.notify();
    return ERR_OK;
}

err_t TunnelConnection::onReceive(void* arg, tcp_pcb* pcb, pbuf* p, err_t err) {
    auto* self = static_cast<TunnelConnection*>(arg);
    if (self == nullptr) return discardReceived(nullptr, pcb, p, err);
    if (p == nullptr) {
        self->peerClosed_ = true;
        // With our FIN already sent, the pcb is now lwIP's: it lingers in
        // TIME_WAIT and is freed there without a word to us.
        if (self->writeShut_) self->release();
    } else if (err != ERR_OK) {
        pbuf_free(p);
        return ERR_OK;
    } else {
        self->received_.push_back(p);
    }
    self->readable_.notify();
    return ERR_OK;
}

err_t TunnelConnection::onSent(void* arg, tcp_pcb*, u16_t) {
    auto* self = static_cast<TunnelConnection*>(arg);
    if (self != nullptr) self->writable_.notify();
    return ERR_OK;
}

void TunnelConnection::onError(void* arg, err_t err) {
    // lwIP has already freed the pcb.
    auto* self = static_cast<TunnelConnection*>(arg);
    if (self == nullptr) return;
    self->pcb_ = nullptr;
    self->connecting_ = false;
    if (self->error_.empty()) self->error_ = lwipErrorText(err);
    self->readable_.notify();
    self->writable_.notify();
}

void TunnelConnection::detach() {
    if (pcb_ == nullptr) return;
    tcp_arg(pcb_, nullptr);
    tcp_recv(pcb_, discardReceived);
    tcp_sent(pcb_, nullptr);
    tcp_err(pcb_, nullptr);
}

void TunnelConnection::release() {
    detach();
    pcb_ = nullptr;
}

void TunnelConnection::fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
    abort();
}

asio::awaitable<Result<std::size_t>> TunnelConnection::readSome(std::span<std::uint8_t> buffer) {
    // 0 means the end of the stream, so an empty buffer cannot be answered
    // with it.
    if (buffer.empty()) co_return orvo::fail("read tcp " + remote_ + ": empty read buffer");
    while (received_.empty() && !peerClosed_ && error_.empty()) co_await readable_.wait();
    std::size_t copied = 0;
    while (copied < buffer.size() && !received_.empty()) {
        pbuf* front = received_.front();
        const std::size_t want = std::min<std::size_t>(buffer.size() - copied, front->tot_len - receivedOffset_);
        copied += pbuf_copy_partial(front, buffer.data() + copied, static_cast<u16_t>(want),
                                    static_cast<u16_t>(receivedOffset_));
        receivedOffset_ += want;
        if (receivedOffset_ >= front->tot_len) {
            received_.pop_front();
            receivedOffset_ = 0;
            pbuf_free(front);
        }
    }
    if (copied > 0) {
        // Open the receive window by what the reader took.
        if (pcb_ != nullptr) {
            for (std::size_t left = copied; left > 0;) {
                const u16_t step = static_cast<u16_t>(std::min<std::size_t>(left, 0xFFFF));
                tcp_recved(pcb_, step);
                left -= step;
            }
            if (network_ != nullptr) network_->serviceTimers();
        }
        co_return copied;
    }
    if (peerClosed_) co_return std::size_t{0};
    co_return orvo::fail("read tcp " + remote_ + ": " + error_);
}

asio::awaitable<Status> TunnelConnection::writeAll(std::span<const std::uint8_t> data) {
    const std::uint8_t* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        if (pcb_ == nullptr || !error_.empty()) {
            co_return orvo::fail("write tcp " + remote_ + ": " + (error_.empty() ? std::string("connection closed") : error_));
        }
        // The send buffer follows the congestion window up, so a long path
        // is not held to the starting buffer per round trip.
        tcp_sndbuf_expand(pcb_);
        const std::size_t space = tcp_sndbuf(pcb_);
        if (space == 0 || tcp_sndqueuelen(pcb_) >= TCP_SND_QUEUELEN - 4) {
            tcp_output(pcb_);
            // Due timers may end this very connection; its wake-up is kept
            // for the wait below, and the loop looks at the connection again.
            if (network_ != nullptr) network_->serviceTimers();
            if (pcb_ == nullptr || !error_.empty()) continue;
            co_await writable_.wait();
            continue;
        }
        const std::size_t chunk = std::min({left, space, std::size_t{0xFFFF}});
        const u8_t flags = TCP_WRITE_FLAG_COPY | (chunk < left ? TCP_WRITE_FLAG_MORE : 0);
        const err_t err = tcp_write(pcb_, p, static_cast<u16_t>(chunk), flags);
        if (err == ERR_MEM) {
            tcp_output(pcb_);
            co_await writable_.wait();
            continue;
        }
        if (err != ERR_OK) co_return orvo::fail("write tcp " + remote_ + ": " + lwipErrorText(err));
        p += chunk;
        left -= chunk;
    }
    if (pcb_ != nullptr) {
        tcp_output(pcb_);
        if (network_ != nullptr) network_->serviceTimers();
    }
    co_return Status{};
}

void TunnelConnection::shutdownWrite() {
    if (pcb_ == nullptr || writeShut_) return;
    writeShut_ = true;
    tcp_shutdown(pcb_, 0, 1);
    // Once both FINs are under way lwIP finishes the close by itself (and
    // frees the pcb when it is done): we let go of it now.
    if (peerClosed_ && pcb_ != nullptr) release();
    if (network_ != nullptr) network_->serviceTimers();
}

void TunnelConnection::close() {
    if (pcb_ == nullptr) return;
    tcp_pcb* pcb = pcb_;
    detach();
    pcb_ = nullptr;
    if (error_.empty()) error_ = "use of closed network connection";
    if (tcp_close(pcb) != ERR_OK) tcp_abort(pcb);
    readable_.notify();
    writable_.notify();
    if (network_ != nullptr) network_->serviceTimers();
}

void TunnelConnection::abort() {
    if (pcb_ == nullptr) return;
    tcp_pcb* pcb = pcb_;
    detach();
    pcb_ = nullptr;
    if (error_.empty()) error_ = "connection aborted";
    tcp_abort(pcb);
    readable_.notify();
    writable_.notify();
}

}  // namespace orvo
