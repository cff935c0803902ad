#include "netstack/tunnel_network.h"

#include "core/crypto_init.h"
#include "core/secret.h"
#include "netstack/lwip_error.h"

#include <gcrypt.h>

#include <lwip/init.h>
#include <lwip/ip.h>
#include <lwip/ip4.h>
#include <lwip/ip6.h>
#include <lwip/netif.h>
#include <lwip/pbuf.h>
#include <lwip/priv/tcp_priv.h>
#include <lwip/tcp.h>
#include <lwip/timeouts.h>
#include <tcp_isn.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/use_awaitable.hpp>

#include <cstring>

namespace orvo {

struct TunnelNetwork::Interface {
    netif lwip{};
    TunnelNetwork* owner = nullptr;
};

namespace {

TunnelNetwork* openNetwork = nullptr;  // lwIP has one instance per process

ip_addr_t toLwip(const IpAddress& address) {
    ip_addr_t out{};
    if (!address.isV4()) {
        std::uint32_t words[4];
        std::memcpy(words, address.bytes.data(), 16);
        IP_ADDR6(&out, words[0], words[1], words[2], words[3]);
        ip6_addr_clear_zone(ip_2_ip6(&out));
    } else {
        std::uint32_t word;
        std::memcpy(&word, address.bytes.data(), 4);
        ip_addr_set_ip4_u32_val(out, word);
    }
    return out;
}

err_t outputIp4(netif* nif, pbuf* p, const ip4_addr_t*) { return TunnelNetwork::outputPacket(nif, p); }
err_t outputIp6(netif* nif, pbuf* p, const ip6_addr_t*) { return TunnelNetwork::outputPacket(nif, p); }

// Initial sequence numbers as RFC 6528 makes them (lwIP's tcp_isn): a keyed
// hash of a connection's addresses and ports plus a clock in 4 us steps, so
// that no one outside can tell the next from the last. Each network has a key
// of its own from the strong random source; the connections of the one before
// have all ended.
Status keySequenceNumbers() {
    if (auto crypto = initCrypto(); !crypto) return crypto;
    SecretBytes key(16);
    gcry_randomize(key.data(), key.size(), GCRY_STRONG_RANDOM);
    const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
    lwip_init_tcp_isn(static_cast<u32_t>(std::chrono::duration_cast<std::chrono::seconds>(sinceEpoch).count()),
                      key.data());
    return {};
}

// The key leaves lwIP's copy with the network.
void forgetSequenceKey() {
    const std::uint8_t none[16] = {};
    lwip_init_tcp_isn(0, none);
}

err_t initInterface(netif* nif) {
    nif->name[0] = 'w';
    nif->name[1] = 'g';
    nif->output = outputIp4;
    nif->output_ip6 = outputIp6;
    nif->flags = 0;  // point to point: no ARP, no broadcast
    return ERR_OK;
}

}  // namespace

signed char TunnelNetwork::outputPacket(netif* nif, pbuf* p) {
    auto* self = static_cast<TunnelNetwork*>(nif->state);
    if (self == nullptr || !self->output_) return ERR_OK;  // nowhere to go: dropped
    // The engine takes one contiguous packet.
    self->scratch_.resize(p->tot_len);
    pbuf_copy_partial(p, self->scratch_.data(), p->tot_len, 0);
    self->output_(self->scratch_);
    return ERR_OK;
}

Result<std::unique_ptr<TunnelNetwork>> TunnelNetwork::create(const asio::any_io_executor& executor,
                                                             const IpAddress& local, int mtu) {
    if (openNetwork != nullptr) return fail("create tunnel network: a tunnel network is already open");
    if (mtu < 1280 || mtu > 65535) return fail("create tunnel network: MTU " + std::to_string(mtu) + " out of range");
    std::unique_ptr<TunnelNetwork> network(new TunnelNetwork(executor, local, mtu));
    if (auto attached = network->attach(); !attached) return std::unexpected(attached.error());
    return network;
}

TunnelNetwork::TunnelNetwork(const asio::any_io_executor& executor, const IpAddress& local, int mtu)
    : executor_(executor), local_(local), mtu_(mtu), interface_(std::make_unique<Interface>()), timer_(executor) {}

Status TunnelNetwork::attach() {
    static bool lwipReady = false;
    if (!lwipReady) {
        lwip_init();
        lwipReady = true;
    }
    interface_->owner = this;
    netif* nif = &interface_->lwip;
    ip4_addr_t address4{}, mask4{}, gateway4{};
    if (local_.isV4()) {
        const ip_addr_t address = toLwip(local_);
        address4 = *ip_2_ip4(&address);
        IP4_ADDR(&mask4, 255, 255, 255, 255);
    }
    if (netif_add(nif, &address4, &mask4, &gateway4, this, initInterface, ip_input) == nullptr) {
        return fail("create tunnel network: adding the interface failed");
    }
    nif->mtu = static_cast<u16_t>(mtu_);
    nif->mtu6 = static_cast<u16_t>(mtu_);
    if (!local_.isV4()) {
        const ip_addr_t address6 = toLwip(local_);
        s8_t index = -1;
        if (netif_add_ip6_address(nif, ip_2_ip6(&address6), &index) != ERR_OK || index < 0) {
            netif_remove(nif);
            return fail("create tunnel network: adding the IPv6 address failed");
        }
        netif_ip6_addr_set_state(nif, index, IP6_ADDR_PREFERRED);
    }
    netif_set_default(nif);
    netif_set_link_up(nif);
    netif_set_up(nif);
    if (auto keyed = keySequenceNumbers(); !keyed) {
        netif_remove(nif);
        return keyed;
    }
    openNetwork = this;
    serviceTimers();
    return {};
}

TunnelNetwork::~TunnelNetwork() { close(); }

void TunnelNetwork::setPacketOutput(PacketOutput output) { output_ = std::move(output); }

void TunnelNetwork::deliverPacket(std::span<const std::uint8_t> packet) {
    if (closed_ || packet.empty() || packet.size() > 0xFFFF) return;
    pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(packet.size()), PBUF_RAM);
    if (p == nullptr) return;
    std::memcpy(p->payload, packet.data(), packet.size());
    if (interface_->lwip.input(p, &interface_->lwip) != ERR_OK) pbuf_free(p);
    if (pendingInput_ && !takingInput_ && !inBurst_ && !closed_) {
        // The caller reads the input and may hold more of it: due timers
        // wait for the wake, which takes the pending input first, instead of
        // this delivery reading input from inside its reader's loop.
        armWake();
        return;
    }
    serviceTimers();
}

void TunnelNetwork::beginBurst() {
    if (closed_ || inBurst_) return;
    inBurst_ = true;
    tcp_input_burst_begin();
}

void TunnelNetwork::endBurst() {
    // lwIP's burst state is the process's: it always ends here, closed or not,
    // or the next network would never answer.
    if (!inBurst_) return;
    inBurst_ = false;
    tcp_input_burst_end();
    serviceTimers();
}

void TunnelNetwork::setPendingInput(PendingInput input) { pendingInput_ = std::move(input); }

void TunnelNetwork::serviceTimers() {
    // In a burst the timers wait for its end: the rest of the batch may hold
    // the ACKs that they would otherwise time out.
    if (closed_ || inBurst_ || takingInput_) return;
    if (pendingInput_ && sys_timeouts_sleeptime() == 0) {
        // What the bursts of the pending input start, this call finishes.
        takingInput_ = true;
        pendingInput_();
        takingInput_ = false;
        if (closed_) return;
    }
    sys_check_timeouts();
    armWake();
}

void TunnelNetwork::armWake() {
    const u32_t sleep = sys_timeouts_sleeptime();
    if (sleep == SYS_TIMEOUTS_SLEEPTIME_INFINITE) return;
    const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(sleep);
    const auto now = std::chrono::steady_clock::now();
    // Re-arm only when the next lwIP timer is earlier than the pending wake,
    // or the pending wake has already fired.
    if (timerDue_ != std::chrono::steady_clock::time_point::max() && timerDue_ > now && timerDue_ <= due) return;
    timerDue_ = due;
    timer_.expires_at(due);
    // A wait that already completed cannot be cancelled: the token tells its
    // handler whether this network still exists.
    timer_.async_wait([this, alive = std::weak_ptr<int>(alive_)](const std::error_code& ec) {
        if (ec || alive.expired()) return;  // cancelled, re-armed earlier, or gone
        timerDue_ = std::chrono::steady_clock::time_point::max();
        serviceTimers();
    });
}

asio::awaitable<Result<std::shared_ptr<TunnelConnection>>> TunnelNetwork::dial(
    std::string_view address, std::chrono::steady_clock::time_point deadline) {
    const std::string text(address);
    const auto failure = [&](const std::string& why) -> Result<std::shared_ptr<TunnelConnection>> {
        return orvo::fail("dial tcp " + text + ": " + why);
    };
    auto endpoint = parseHostPort(text);
    if (!endpoint) co_return orvo::fail("dial tcp: " + endpoint.error().message);
    if (closed_) co_return failure("tunnel network is closed");
    if (endpoint->address.isV4() != local_.isV4()) {
        co_return failure(std::string("no route: the tunnel address is ") + (local_.isV4() ? "IPv4" : "IPv6"));
    }

    tcp_pcb* pcb = tcp_new_ip_type(endpoint->address.isV4() ? IPADDR_TYPE_V4 : IPADDR_TYPE_V6);
    if (pcb == nullptr) co_return failure("out of memory");
    std::shared_ptr<TunnelConnection> connection(new TunnelConnection(*this, pcb, text));
    connections_.insert(connection.get());

    const ip_addr_t remote = toLwip(endpoint->address);
    connection->connecting_ = true;
    const err_t err = tcp_connect(pcb, &remote, endpoint->port, &TunnelConnection::onConnected);
    if (err != ERR_OK) {
        connection->abort();
        co_return failure(std::string("connect failed: ") + lwipErrorText(err));
    }
    serviceTimers();
    while (connection->connecting_ && connection->error_.empty()) {
        const bool timedOut = co_await connection->writable_.wait(deadline);
        if (timedOut && connection->connecting_ && connection->error_.empty()) {
            connection->abort();
            co_return failure("i/o timeout");
        }
    }
    if (!connection->error_.empty()) {
        std::string why = connection->error_;
        if (why == "connection reset by peer") why = "connection refused";
        co_return failure(why);
    }
    co_return connection;
}

void TunnelNetwork::abortConnections() {
    if (closed_) return;
    // Every connection fails from now on; lwIP calls each one's error hook.
    std::vector<TunnelConnection*> open(connections_.begin(), connections_.end());
    for (TunnelConnection* connection : open) {
        connection->fail("use of closed network connection");
    }
    // Connections we already closed may linger in lwIP (FIN_WAIT, TIME_WAIT);
    // none may outlive the interface they were bound to.
    while (tcp_active_pcbs != nullptr) tcp_abort(tcp_active_pcbs);
    while (tcp_tw_pcbs != nullptr) tcp_abort(tcp_tw_pcbs);
    for (TunnelConnection* connection : open) connection->network_ = nullptr;
    connections_.clear();
}

void TunnelNetwork::close() {
    if (closed_) return;
    endBurst();
    abortConnections();
    closed_ = true;
    timer_.cancel();
    netif_set_down(&interface_->lwip);
    netif_remove(&interface_->lwip);
    output_ = nullptr;
    pendingInput_ = nullptr;
    if (openNetwork == this) {
        openNetwork = nullptr;
        forgetSequenceKey();
    }
}

}  // namespace orvo
