#include "tunnel/udp_transport.h"

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/ip/v6_only.hpp>

#include <asio/post.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#ifdef __linux__
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#endif

namespace orvo {
namespace {

constexpr std::size_t kDatagramSize = 65536;
constexpr int kSocketBufferBytes = 4 << 20;
// Datagrams taken in one burst before other work gets a turn.
constexpr int kBurst = 64;
// Bursts that receivePending takes from each socket at most.
constexpr int kPendingBursts = 16;
// Room for one datagram in the batch buffers: a full tunnel packet with its
// WireGuard overhead fits; anything larger goes its own way.
constexpr std::size_t kSlot = 2048;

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
    // Each socket receives into a buffer and sender address of its own: a
    // completed receive on one must not see the other's bytes, however the
    // two completions are ordered.
    struct Receiving {
        asio::ip::udp::socket socket;
        std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(kDatagramSize);
        asio::ip::udp::endpoint from;
        explicit Receiving(asio::io_context& c) : socket(c) {}
    };
    Receiving in4;
    Receiving in6;
    asio::ip::udp::socket& v4 = in4.socket;
    asio::ip::udp::socket& v6 = in6.socket;
    std::uint16_t port = 0;

    // Outgoing datagrams wait here until the current handler is done and
    // then leave in one system call (sendmmsg, runs of equal size as one
    // segmented message); on other systems they are sent one by one.
    std::vector<std::uint8_t> sendSlots;
    std::array<asio::ip::udp::endpoint, kBurst> sendTo{};
    std::array<std::size_t, kBurst> sendLength{};
    int queued = 0;
    asio::ip::udp::socket* queuedOn = nullptr;
    bool flushPosted = false;
    std::vector<std::uint8_t> receiveSlots;
    // Posted flushes and completed receives check this, so none runs after
    // the transport is gone.
    std::shared_ptr<int> alive = std::make_shared<int>(0);

    Impl(asio::io_context& c, Receiver r, BurstEnd b)
        : context(c), receiver(std::move(r)), burstEnd(std::move(b)), in4(c), in6(c) {}

    void send(asio::ip::udp::socket& socket, const asio::ip::udp::endpoint& to, std::span<const std::uint8_t> datagram) {
#ifdef __linux__
        if (datagram.size() <= kSlot) {
            if (queuedOn != &socket || queued == kBurst) flush();
            if (sendSlots.empty()) sendSlots.resize(kBurst * kSlot);
            std::memcpy(sendSlots.data() + queued * kSlot, datagram.data(), datagram.size());
            sendLength[queued] = datagram.size();
            sendTo[queued] = to;
            queuedOn = &socket;
            ++queued;
            if (!flushPosted) {
                flushPosted = true;
                asio::post(context, [this, token = std::weak_ptr<int>(alive)] {
                    if (token.expired()) return;
                    flushPosted = false;
                    flush();
                });
            }
            return;
        }
        flush();
#endif
        std::error_code ec;
        // A full send buffer drops the datagram, as the network itself may.
        socket.send_to(asio::buffer(datagram.data(), datagram.size()), to, 0, ec);
    }

    void flush() {
#ifdef __linux__
        if (queued == 0) return;
        const int count = queued;
        queued = 0;
        if (queuedOn == nullptr || !queuedOn->is_open()) return;
        for (int first = 0; first < count;) {
            const int stopped = sendFrom(first, count);
            if (stopped == count) break;
            // Segmentation offload refused: the rest goes as one datagram
            // per message from now on.
            segmentOffload = false;
            first = stopped;
        }
#endif
    }

#ifdef __linux__
    // Whether runs of equal-size datagrams to one destination leave as one
    // message that the kernel cuts up (UDP_SEGMENT). Turned off for good
    // the first time the kernel or the device refuses it.
    bool segmentOffload = true;

    // Sends queued datagrams [first, count). Returns count, or the index of
    // the first datagram of a segmented message the kernel refused.
    int sendFrom(int first, int count) {
        // The kernel cuts at most 64 segments from one message, and the whole
        // message must fit one IP datagram.
        constexpr int kMaxSegments = 64;
        constexpr std::size_t kMaxMessage = 65000;
        std::array<mmsghdr, kBurst> messages{};
        std::array<iovec, kBurst> pieces{};
        std::array<int, kBurst> firstOf{};  // each message's first datagram
        std::array<std::array<char, CMSG_SPACE(sizeof(std::uint16_t))>, kBurst> controls{};
        int m = 0;
        for (int i = first; i < count; ++m) {
            // A run: equal sizes and destination; the last may be shorter.
            int end = i + 1;
            std::size_t bytes = sendLength[i];
            if (segmentOffload) {
                while (end < count && end - i < kMaxSegments && sendTo[end] == sendTo[i] &&
                       sendLength[end] <= sendLength[i] && bytes + sendLength[end] <= kMaxMessage &&
                       sendLength[end - 1] == sendLength[i]) {
                    bytes += sendLength[end];
                    ++end;
                }
            }
            for (int k = i; k < end; ++k) pieces[k - first] = {sendSlots.data() + k * kSlot, sendLength[k]};
            msghdr& header = messages[m].msg_hdr;
            header.msg_name = sendTo[i].data();
            header.msg_namelen = static_cast<socklen_t>(sendTo[i].size());
            header.msg_iov = &pieces[i - first];
            header.msg_iovlen = static_cast<std::size_t>(end - i);
            if (end - i > 1) {
                header.msg_control = controls[m].data();
                header.msg_controllen = controls[m].size();
                cmsghdr* control = CMSG_FIRSTHDR(&header);
                control->cmsg_level = SOL_UDP;
                control->cmsg_type = UDP_SEGMENT;
                control->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
                const auto segment = static_cast<std::uint16_t>(sendLength[i]);
                std::memcpy(CMSG_DATA(control), &segment, sizeof segment);
            }
            firstOf[m] = i;
            i = end;
        }
        for (int done = 0; done < m;) {
            const int n = ::sendmmsg(queuedOn->native_handle(), messages.data() + done, static_cast<unsigned>(m - done), 0);
            if (n > 0) {
                done += n;
                continue;
            }
            // A full buffer drops the rest, as the network may. Any other
            // refusal (no route, a bad destination) concerns that one
            // message: skip it and send the others.
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS)) break;
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && messages[done].msg_hdr.msg_iovlen > 1 &&
                (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT || errno == EOPNOTSUPP || errno == EMSGSIZE)) {
                return firstOf[done];
            }
            ++done;
        }
        return count;
    }
#endif

    // What is queued on the socket, up to a burst, without waiting: how many
    // datagrams it took, or -1 when the system has no batch receive.
    int receiveQueued(asio::ip::udp::socket& socket) {
#ifdef __linux__
        constexpr int kMore = kBurst;
        if (receiveSlots.empty()) receiveSlots.resize(kMore * kSlot);
        std::array<mmsghdr, kMore> messages{};
        std::array<iovec, kMore> pieces{};
        std::array<asio::ip::udp::endpoint, kMore> senders{};
        for (int i = 0; i < kMore; ++i) {
            pieces[i] = {receiveSlots.data() + i * kSlot, kSlot};
            messages[i].msg_hdr.msg_name = senders[i].data();
            messages[i].msg_hdr.msg_namelen = static_cast<socklen_t>(senders[i].capacity());
            messages[i].msg_hdr.msg_iov = &pieces[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        // An error reported on the socket (an ICMP one) comes first and takes
        // one call; what is queued behind it must still be read now.
        int got = -1;
        for (int attempt = 0; attempt < 4 && got < 0; ++attempt) {
            got = ::recvmmsg(socket.native_handle(), messages.data(), kMore, MSG_DONTWAIT, nullptr);
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EBADF || errno == ENOTSOCK)) break;
        }
        for (int i = 0; i < got && socket.is_open(); ++i) {
            if (messages[i].msg_hdr.msg_flags & MSG_TRUNC) continue;  // not one of ours
            senders[i].resize(messages[i].msg_hdr.msg_namelen);
            receiver(std::span(receiveSlots.data() + i * kSlot, messages[i].msg_len), fromAsio(senders[i]));
        }
        return std::max(got, 0);
#else
        (void)socket;
        return -1;
#endif
    }

#ifdef __linux__
    // Reads the socket burst by burst until it is empty, then waits for more:
    // the wait reports only datagrams that arrive after it began. After
    // kPendingBursts bursts other work runs first, and the reading goes on.
    void readReady(Receiving& in) {
        for (int burst = 0; burst < kPendingBursts; ++burst) {
            if (!in.socket.is_open()) return;
            const int got = receiveQueued(in.socket);
            if (got > 0) {
                if (burstEnd) burstEnd();
                flush();
            }
            if (got < kBurst) {
                if (in.socket.is_open()) receiveOn(in);
                return;
            }
        }
        asio::post(context, [this, &in, token = std::weak_ptr<int>(alive)] {
            if (!token.expired() && in.socket.is_open()) readReady(in);
        });
    }
#endif

    void receivePending() {
        for (Receiving* in : {&in4, &in6}) {
            for (int burst = 0; burst < kPendingBursts && in->socket.is_open(); ++burst) {
                const int got = receiveQueued(in->socket);
                if (got > 0 && burstEnd) burstEnd();
                if (got < kBurst) break;
            }
        }
        flush();
    }

    void receiveOn(Receiving& in) {
#ifdef __linux__
        // Waits until datagrams are queued and reads them only then: none is
        // ever taken from the socket and left in a completion that has not
        // run, so receivePending, which reads the same socket before the
        // timers, keeps them in order.
        in.socket.async_wait(asio::socket_base::wait_read,
                             [this, &in, token = std::weak_ptr<int>(alive)](const std::error_code& ec) {
            if (token.expired() || ec == asio::error::operation_aborted || !in.socket.is_open()) return;
            readReady(in);
        });
#else
        asio::ip::udp::socket& socket = in.socket;
        std::vector<std::uint8_t>& buffer = in.buffer;
        asio::ip::udp::endpoint& from = in.from;
        socket.async_receive_from(asio::buffer(buffer), from,
                                  [this, &in, &socket, &buffer, &from, token = std::weak_ptr<int>(alive)](const std::error_code& ec, std::size_t n) {
            // A receive that completed before the transport went away still
            // runs: the token says whether there is anything to run on.
            if (token.expired() || ec == asio::error::operation_aborted || !socket.is_open()) return;
            if (!ec) {
                receiver(std::span(buffer.data(), n), fromAsio(from));
                // Take what else is already queued without another wait.
                if (socket.is_open() && receiveQueued(socket) < 0) {
                    for (int i = 1; i < kBurst && socket.is_open(); ++i) {
                        std::error_code more;
                        const std::size_t m = socket.receive_from(asio::buffer(buffer), from, 0, more);
                        if (more) break;
                        receiver(std::span(buffer.data(), m), fromAsio(from));
                    }
                }
                if (burstEnd) burstEnd();
                flush();
            }
            // Errors such as ICMP port unreachable (reported on Windows) end
            // nothing: the next datagram may well arrive.
            if (socket.is_open()) receiveOn(in);
        });
#endif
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
        impl_->receiveOn(impl_->in6);
    }
    impl_->receiveOn(impl_->in4);
    return {};
}

void UdpTransport::send(const wg::Endpoint& to, std::span<const std::uint8_t> datagram) {
    asio::ip::udp::socket& socket = to.address.isV4() ? impl_->v4 : impl_->v6;
    if (!socket.is_open()) return;
    impl_->send(socket, toAsio(to), datagram);
}

void UdpTransport::close() {
    impl_->flush();
    std::error_code ec;
    if (impl_->v4.is_open()) impl_->v4.close(ec);
    if (impl_->v6.is_open()) impl_->v6.close(ec);
}

void UdpTransport::receivePending() { impl_->receivePending(); }

std::uint16_t UdpTransport::port() const { return impl_->port; }

}  // namespace orvo
