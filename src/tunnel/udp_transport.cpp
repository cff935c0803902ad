#include "tunnel/udp_transport.h"

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/ip/v6_only.hpp>

#include <array>
#include <vector>

namespace orvo {
namespace {

constexpr std::size_t kDatagramSize = 65536;
constexpr int kSocketBufferBytes = 4 << 20;
// Datagrams taken in one burst before other work gets a turn.
constexpr int kBurst = 64;

wg::Endpoint fromAsio(const asio::ip::udp::endpoint& endpoint) {
    wg::Endpoint out;
    const asio::ip::address address = endpoint.address();
    if (address.is_v4()) {
        out.address = wg::IpAddress::fromV4Bytes(address.to_v4().to_bytes().data());
    } else if (address.to_v6().is_v4_mapped()) {
        const auto v4 = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
        out.address = wg::IpAddress::fromV4Bytes(v4.to_bytes().data());
    } else {
        out.address = wg::IpAddress::fromV6Bytes(address.to_v6().to_bytes().data());
    }
    out.port = endpoint.port();
    return out;
}

asio::ip::udp::endpoint toAsio(const wg::Endpoint& endpoint) {
    if (endpoint.address.isV4()) {
        asio::ip::address_v4::bytes_type bytes;
        std::copy_n(endpoint.address.bytes.begin(), 4, bytes.begin());
        return {asio::ip::address_v4(bytes), endpoint.port};
    }
    asio::ip::address_v6::bytes_type bytes;
    std::copy_n(endpoint.address.bytes.begin(), 16, bytes.begin());
    return {asio::ip::address_v6(bytes), endpoint.port};
}

}  // namespace

struct UdpTransport::Impl {
    asio::io_context& context;
    Receiver receiver;
    BurstEnd burstEnd;
    asio::ip::udp::socket v4;
    asio::ip::udp::socket v6;
    std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(kDatagramSize);
    asio::ip::udp::endpoint from;
    std::uint16_t port = 0;

    Impl(asio::io_context& c, Receiver r, BurstEnd b)
        : context(c), receiver(std::move(r)), burstEnd(std::move(b)), v4(c), v6(c) {}

    void receiveOn(asio::ip::udp::socket& socket) {
        socket.async_receive_from(asio::buffer(buffer), from, [this, &socket](const std::error_code& ec, std::size_t n) {
            if (ec == asio::error::operation_aborted || !socket.is_open()) return;
            if (!ec) {
                receiver(std::span(buffer.data(), n), fromAsio(from));
                // Take what else is already queued without another wait.
                for (int i = 1; i < kBurst && socket.is_open(); ++i) {
                    std::error_code more;
                    const std::size_t m = socket.receive_from(asio::buffer(buffer), from, 0, more);
                    if (more) break;
                    receiver(std::span(buffer.data(), m), fromAsio(from));
                }
                if (burstEnd) burstEnd();
            }
            // Errors such as ICMP port unreachable (reported on Windows) end
            // nothing: the next datagram may well arrive.
            if (socket.is_open()) receiveOn(socket);
        });
    }
};

UdpTransport::UdpTransport(asio::io_context& context, Receiver receiver, BurstEnd burstEnd)
    : impl_(std::make_unique<Impl>(context, std::move(receiver), std::move(burstEnd))) {}

UdpTransport::~UdpTransport() { close(); }

Status UdpTransport::open(std::uint16_t port) {
    std::error_code ec;
    impl_->v4.open(asio::ip::udp::v4(), ec);
    if (!ec) impl_->v4.bind({asio::ip::address_v4::any(), port}, ec);
    if (ec) {
        impl_->v4.close();
        return fail("listen udp4 :" + std::to_string(port) + ": " + ec.message());
    }
    impl_->port = impl_->v4.local_endpoint(ec).port();
    impl_->v4.non_blocking(true, ec);
    impl_->v4.set_option(asio::socket_base::receive_buffer_size(kSocketBufferBytes), ec);
    impl_->v4.set_option(asio::socket_base::send_buffer_size(kSocketBufferBytes), ec);

    // IPv6 on the same port where the system offers it; without it, IPv6
    // endpoints are unreachable but IPv4 works.
    std::error_code ec6;
    impl_->v6.open(asio::ip::udp::v6(), ec6);
    if (!ec6) impl_->v6.set_option(asio::ip::v6_only(true), ec6);
    if (!ec6) impl_->v6.bind({asio::ip::address_v6::any(), impl_->port}, ec6);
    if (ec6) {
        impl_->v6.close(ec6);
    } else {
        impl_->v6.non_blocking(true, ec6);
        impl_->v6.set_option(asio::socket_base::receive_buffer_size(kSocketBufferBytes), ec6);
        impl_->receiveOn(impl_->v6);
    }
    impl_->receiveOn(impl_->v4);
    return {};
}

void UdpTransport::send(const wg::Endpoint& to, std::span<const std::uint8_t> datagram) {
    asio::ip::udp::socket& socket = to.address.isV4() ? impl_->v4 : impl_->v6;
    if (!socket.is_open()) return;
    std::error_code ec;
    // A full send buffer drops the datagram, as the network itself may.
    socket.send_to(asio::buffer(datagram.data(), datagram.size()), toAsio(to), 0, ec);
}

void UdpTransport::close() {
    std::error_code ec;
    if (impl_->v4.is_open()) impl_->v4.close(ec);
    if (impl_->v6.is_open()) impl_->v6.close(ec);
}

std::uint16_t UdpTransport::port() const { return impl_->port; }

}  // namespace orvo
