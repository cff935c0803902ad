#include "tunnel/tunnel_device.h"

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <asio/post.hpp>

#include <vector>

#include "core/crypto_init.h"
#include "core/secret.h"
#include "netstack/tunnel_network.h"
#include "platform/output.h"
#include "tunnel/endpoint_lookup.h"
#include "tunnel/engine_log.h"
#include "tunnel/udp_transport.h"
#include "wireguard/engine.h"

namespace orvo {
namespace {

// How long a lookup may take before the start, or the refresh, gives up.
constexpr auto kLookupDeadline = std::chrono::seconds(10);

// An endpoint line of the configuration text that names a host.
struct NamedLine {
    std::size_t valueBegin = 0;
    std::size_t valueSize = 0;
    std::string peerHex;  // the public key of the section it belongs to
    std::string text;     // the value as configured
    HostEndpoint name;
};

std::string hexOfKey(const wg::PublicKey& key) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (std::uint8_t byte : key) {
        out.push_back(digits[byte >> 4]);
        out.push_back(digits[byte & 15]);
    }
    return out;
}

std::string lowerCase(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::vector<NamedLine> findNamedEndpoints(std::string_view text) {
    std::vector<NamedLine> found;
    std::string peerHex;
    for (std::size_t begin = 0; begin < text.size();) {
        std::size_t end = text.find('\n', begin);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(begin, end - begin);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.starts_with("public_key=")) {
            peerHex = lowerCase(line.substr(11));
        } else if (line.starts_with("endpoint=")) {
            const std::string_view value = line.substr(9);
            // Addresses go to the engine as they are, and so do texts that
            // are no endpoint at all: the engine's error names them.
            if (!parseEndpoint(value)) {
                if (auto name = splitHostEndpoint(value)) {
                    found.push_back({begin + 9, value.size(), peerHex, std::string(value), std::move(*name)});
                }
            }
        }
        begin = end + 1;
    }
    return found;
}

}  // namespace

struct TunnelDevice::Impl : wg::EngineOutput {
    asio::io_context& context;
    TunnelNetwork* network;
    EngineLog log;
    wg::Engine engine;
    UdpTransport transport;
    asio::steady_timer timer;
    wg::TimePoint timerDue = wg::TimePoint::max();
    bool closed = false;

    // Endpoints named by host: looked up again while their peer has had no
    // handshake for refreshAfter.
    struct NamedEndpoint {
        std::string peerHex;
        std::string text;
        HostEndpoint name;
        Endpoint address;
        wg::TimePoint lookedUp;
    };
    std::chrono::milliseconds refreshAfter;
    std::vector<NamedEndpoint> named;
    asio::steady_timer refreshTimer;
    std::shared_ptr<EndpointLookup> lookup;  // the one under way
    asio::steady_timer lookupDeadline;
    // Timer handlers that already completed check it: the device may be gone.
    std::shared_ptr<int> alive = std::make_shared<int>(0);

    Impl(asio::io_context& c, TunnelNetwork& n, std::chrono::milliseconds refresh)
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
          timer(c),
          refreshAfter(refresh),
          refreshTimer(c),
          lookupDeadline(c) {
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

    Status applyNow(std::string_view text) {
        Status applied = engine.applyConfig(text, wg::Clock::now());
        scheduleTimer();
        return applied;
    }

    // Looks the name up on its worker; `then` runs on the network thread with
    // the address, or with an error when the name does not resolve in time.
    void resolve(const HostEndpoint& name, std::function<void(Result<Endpoint>)> then) {
        auto finish = std::make_shared<std::function<void(Result<Endpoint>)>>(std::move(then));
        lookup = EndpointLookup::start(name, [this, finish, token = std::weak_ptr<int>(alive)](Result<Endpoint> found) {
            // Cancelled by the close before the loop ends, so the loop is there.
            asio::post(context, [this, finish, token, found = std::move(found)]() mutable {
                if (token.expired() || closed || !*finish) return;
                lookupDeadline.cancel();
                lookup.reset();
                auto then = std::move(*finish);
                *finish = nullptr;
                then(std::move(found));
            });
        });
        lookupDeadline.expires_after(kLookupDeadline);
        lookupDeadline.async_wait([this, finish, token = std::weak_ptr<int>(alive)](const std::error_code& ec) {
            if (ec || token.expired() || closed || !*finish) return;
            if (lookup) lookup->cancel();
            lookup.reset();
            auto then = std::move(*finish);
            *finish = nullptr;
            then(fail("timed out"));
        });
    }

    // Resolves the named endpoint lines from `index` on, then applies the text
    // with the addresses in their place.
    void resolveLines(std::shared_ptr<SecretString> text, std::vector<NamedLine> lines, std::size_t index,
                      std::function<void(Status)> done) {
        if (index == lines.size()) return done(applyResolved(*text, lines));
        const HostEndpoint name = lines[index].name;
        resolve(name, [this, text, lines = std::move(lines), index, done = std::move(done)](Result<Endpoint> found) mutable {
            if (!found) return done(fail("failed to resolve endpoint " + lines[index].text + ": " + found.error().message));
            NamedEndpoint entry{lines[index].peerHex, lines[index].text, lines[index].name, *found, wg::Clock::now()};
            lines[index].text = formatEndpoint(*found);  // what goes in its place
            pending.push_back(std::move(entry));
            resolveLines(std::move(text), std::move(lines), index + 1, std::move(done));
        });
    }

    Status applyResolved(const SecretString& text, const std::vector<NamedLine>& lines) {
        std::vector<std::string_view> pieces;
        std::size_t at = 0;
        for (const NamedLine& line : lines) {
            pieces.push_back(text.view().substr(at, line.valueBegin - at));
            pieces.push_back(line.text);
            at = line.valueBegin + line.valueSize;
        }
        pieces.push_back(text.view().substr(at));
        SecretString resolved;
        for (std::string_view piece : pieces) resolved = joinSecret({resolved.view(), piece});
        std::vector<NamedEndpoint> found = std::move(pending);
        pending.clear();
        Status applied = applyNow(resolved.view());
        if (!applied) return applied;
        for (NamedEndpoint& entry : found) {
            printLine("Endpoint " + entry.text + " resolved to " + formatEndpoint(entry.address));
            named.push_back(std::move(entry));
        }
        scheduleRefresh();
        return applied;
    }

    // When the next named endpoint is due for another lookup: refreshAfter
    // after its peer's last handshake or its own last lookup, the later one.
    wg::TimePoint refreshDue(const NamedEndpoint& entry) const {
        wg::TimePoint since = entry.lookedUp;
        for (const wg::PeerInfo& peer : engine.peers()) {
            if (!peer.lastHandshake || hexOfKey(peer.publicKey) != entry.peerHex) continue;
            const auto age = std::chrono::system_clock::now() - *peer.lastHandshake;
            const wg::TimePoint handshake = wg::Clock::now() - std::chrono::duration_cast<wg::Clock::duration>(age);
            if (handshake > since) since = handshake;
        }
        return since + refreshAfter;
    }

    void scheduleRefresh() {
        if (closed || named.empty() || lookup) return;
        wg::TimePoint due = wg::TimePoint::max();
        for (const NamedEndpoint& entry : named) due = std::min(due, refreshDue(entry));
        refreshTimer.expires_at(due);
        refreshTimer.async_wait([this, token = std::weak_ptr<int>(alive)](const std::error_code& ec) {
            if (ec || token.expired() || closed) return;
            refresh();
        });
    }

    void refresh() {
        const auto now = wg::Clock::now();
        for (std::size_t i = 0; i < named.size(); ++i) {
            if (refreshDue(named[i]) > now) continue;
            resolve(named[i].name, [this, i](Result<Endpoint> found) {
                NamedEndpoint& entry = named[i];
                entry.lookedUp = wg::Clock::now();
                if (!found) {
                    printLine("Endpoint " + entry.text + " did not resolve again: " + found.error().message);
                } else if (*found != entry.address) {
                    entry.address = *found;
                    printLine("Endpoint " + entry.text + " moved to " + formatEndpoint(*found));
                    const std::string update =
                        "public_key=" + entry.peerHex + "\nupdate_only=true\nendpoint=" + formatEndpoint(*found) + "\n";
                    if (auto applied = applyNow(update); !applied) {
                        printLine("Endpoint " + entry.text + ": " + applied.error().message);
                    }
                }
                scheduleRefresh();
            });
            return;  // one lookup at a time; the rest follow it
        }
        scheduleRefresh();
    }

    std::vector<NamedEndpoint> pending;  // resolved for a text not yet applied
};

Result<std::unique_ptr<TunnelDevice>> TunnelDevice::create(asio::io_context& context, TunnelNetwork& network,
                                                           std::chrono::milliseconds refreshAfter) {
    if (auto crypto = initCrypto(); !crypto) return std::unexpected(crypto.error());
    return std::unique_ptr<TunnelDevice>(new TunnelDevice(std::make_unique<Impl>(context, network, refreshAfter)));
}

TunnelDevice::TunnelDevice(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

TunnelDevice::~TunnelDevice() { close(); }

void TunnelDevice::applyConfig(std::string_view text, std::function<void(Status)> done) {
    if (impl_->closed) return done(fail("device is closed"));
    std::vector<NamedLine> lines = findNamedEndpoints(text);
    if (lines.empty()) return done(impl_->applyNow(text));
    // The text holds the private key: the copy kept while the names are
    // looked up wipes itself.
    impl_->resolveLines(std::make_shared<SecretString>(text), std::move(lines), 0, std::move(done));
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
    impl_->refreshTimer.cancel();
    impl_->lookupDeadline.cancel();
    if (impl_->lookup) impl_->lookup->cancel();
    impl_->lookup.reset();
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
