#include "tunnel/tunnel_device.h"

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include "core/crypto_init.h"
#include "netstack/tunnel_network.h"
#include "tunnel/engine_log.h"
#include "tunnel/udp_transport.h"
#include "wireguard/engine.h"

namespace orvo {

struct TunnelDevice::Impl : wg::EngineOutput {
    asio::io_context& context;
    TunnelNetwork* network;
    EngineLog log;
    wg::Engine engine;
    UdpTransport transport;
    asio::steady_timer timer;
    wg::TimePoint timerDue = wg::TimePoint::max();
    bool closed = false;
    // Timer handlers that already completed check it: the device may be gone.
    std::shared_ptr<int> alive = std::make_shared<int>(0);

    Impl(asio::io_context& c, TunnelNetwork& n)
        : context(c),
          network(&n),
          engine(*this, log),
          transport(
              c,
              [this](std::span<std::uint8_t> datagram, const wg::Endpoint& from) {
                  if (network != nullptr) network->beginBurst();
                  engine.receiveDatagram(datagram, from, wg::Clock::now());
              },
              [this] {
                  // The connections answer the whole batch now; the
                  // transport sends it all after this.
                  if (network != nullptr) network->endBurst();
                  scheduleTimer();
              }),
          timer(c) {
        engine.setWallClock(std::chrono::system_clock::now(), wg::Clock::now());
        engine.setMtu(static_cast<std::size_t>(n.mtu()));
        network->setPacketOutput([this](std::span<const std::uint8_t> packet) {
            if (closed) return;
            engine.sendPacket(packet, wg::Clock::now());
            scheduleTimer();
        });
        network->setPendingInput([this] {
            if (!closed) transport.receivePending();
        });
    }

    void sendDatagram(const wg::Endpoint& to, std::span<const std::uint8_t> datagram) override {
        transport.send(to, datagram);
    }

    void deliverPacket(std::span<const std::uint8_t> packet) override {
        if (network != nullptr) network->deliverPacket(packet);
    }

    // Arms the timer for the engine's next deadline when that is earlier
    // than what is already armed.
    void scheduleTimer() {
        if (closed) return;
        const auto next = engine.nextDeadline();
        if (!next) return;
        const auto now = wg::Clock::now();
        if (timerDue != wg::TimePoint::max() && timerDue > now && timerDue <= *next) return;
        timerDue = *next;
        timer.expires_at(*next);
        timer.async_wait([this, token = std::weak_ptr<int>(alive)](const std::error_code& ec) {
            if (ec || token.expired() || closed) return;
            timerDue = wg::TimePoint::max();
            engine.tick(wg::Clock::now());
            scheduleTimer();
        });
    }
};

Result<std::unique_ptr<TunnelDevice>> TunnelDevice::create(asio::io_context& context, TunnelNetwork& network) {
    if (auto crypto = initCrypto(); !crypto) return std::unexpected(crypto.error());
    return std::unique_ptr<TunnelDevice>(new TunnelDevice(std::make_unique<Impl>(context, network)));
}

TunnelDevice::TunnelDevice(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

TunnelDevice::~TunnelDevice() { close(); }

Status TunnelDevice::applyConfig(std::string_view text) {
    if (impl_->closed) return fail("device is closed");
    Status applied = impl_->engine.applyConfig(text, wg::Clock::now());
    impl_->scheduleTimer();
    return applied;
}

Status TunnelDevice::up() {
    if (impl_->closed) return fail("device is closed");
    if (auto opened = impl_->transport.open(impl_->engine.listenPort()); !opened) return opened;
    impl_->engine.up(wg::Clock::now());
    impl_->scheduleTimer();
    return {};
}

void TunnelDevice::close() {
    if (impl_->closed) return;
    // Reset the connections while the engine still carries packets: the
    // resets reach the far hosts, whose ends (a remote shell, a web server's
    // connection) close now instead of waiting for a keepalive that may never
    // come. The transport's close sends what is queued.
    if (impl_->network != nullptr) impl_->network->abortConnections();
    impl_->engine.down();
    impl_->closed = true;
    impl_->timer.cancel();
    impl_->transport.close();
    if (impl_->network != nullptr) {
        impl_->network->setPacketOutput(nullptr);
        impl_->network->setPendingInput(nullptr);
        impl_->network->close();
        impl_->network = nullptr;
    }
}

std::string TunnelDevice::configText() const { return impl_->engine.configText(); }

std::uint16_t TunnelDevice::listenPort() const { return impl_->transport.port(); }

}  // namespace orvo
