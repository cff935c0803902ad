/*
 * Parses endpoint texts of the form host:port and resolves the host with getaddrinfo on a detached
 * thread, one per lookup. The worker and the EndpointLookup handle share a State that holds the
 * callback under a mutex. cancel empties that callback, so a worker that finishes later drops its
 * result. Among the addresses the system returns, lookUp takes the first IPv4 or IPv6 one.
 */
#include "tunnel/endpoint_lookup.h"

#include <mutex>
#include <thread>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

namespace orvo {

// Shared ownership keeps the mutex and callback alive for the worker even after the handle is
// gone.
struct EndpointLookup::State {
    std::mutex lock;
    Done done;  // emptied by cancel
};

namespace {

Result<std::uint16_t> parsePort(std::string_view text) {
    if (text.empty()) return fail("no port");
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return fail("port \"" + std::string(text.substr(0, 20)) + "\" is not a number");
        // Digits past 65535 are still checked but no longer added, so the value cannot overflow:
        // "99999999" stops at 99999 and is rejected below.
        if (value <= 65535) value = value * 10 + static_cast<unsigned>(c - '0');
    }
    // Port 0 is rejected, just like values that went past 65535.
    if (value == 0 || value > 65535) return fail("port " + std::string(text.substr(0, 20)) + " is out of range");
    return static_cast<std::uint16_t>(value);
}

std::string lookupErrorText(int code) {
#ifdef _WIN32
    // gai_strerror is not thread-safe on Windows; the code says enough.
    if (code == WSAHOST_NOT_FOUND) return "no such host";
    if (code == WSATRY_AGAIN) return "temporary failure in name resolution";
    if (code == WSANO_DATA) return "the name has no address";
    return "lookup error " + std::to_string(code);
#else
    return gai_strerror(code);
#endif
}

Result<Endpoint> lookUp(const HostEndpoint& name) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    // The port string is always numeric, so no service name lookup happens.
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(name.port);
    if (const int code = getaddrinfo(name.host.c_str(), port.c_str(), &hints, &found); code != 0) {
        return fail(lookupErrorText(code));
    }
    // Stays the result when no entry is a usable IPv4 or IPv6 address.
    Result<Endpoint> result = fail("the name has no IPv4 or IPv6 address");
    for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        // The address length is checked before the cast, so a short entry is skipped.
        if (entry->ai_family == AF_INET && entry->ai_addrlen >= sizeof(sockaddr_in)) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
            result = Endpoint{IpAddress::fromV4Bytes(reinterpret_cast<const std::uint8_t*>(&in->sin_addr)), name.port};
            break;
        }
        if (entry->ai_family == AF_INET6 && entry->ai_addrlen >= sizeof(sockaddr_in6)) {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry->ai_addr);
            result = Endpoint{IpAddress::fromV6Bytes(reinterpret_cast<const std::uint8_t*>(&in6->sin6_addr)), name.port};
            break;
        }
    }
    freeaddrinfo(found);
    return result;
}

}  // namespace

Result<HostEndpoint> splitHostEndpoint(std::string_view text) {
    HostEndpoint name;
    std::string_view port;
    // "[::1]:51820" gives host "::1" and port "51820".
    if (!text.empty() && text.front() == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string_view::npos) return fail("no closing bracket");
        name.host = std::string(text.substr(1, close - 1));
        if (close + 1 >= text.size() || text[close + 1] != ':') return fail("no port after the bracket");
        port = text.substr(close + 2);
    } else {
        // The last colon splits, so "a:b:51820" gives host "a:b".
        const std::size_t colon = text.rfind(':');
        if (colon == std::string_view::npos) return fail("no port");
        name.host = std::string(text.substr(0, colon));
        port = text.substr(colon + 1);
    }
    if (name.host.empty()) return fail("no host");
    if (name.host.find_first_of(" \t\r\n") != std::string::npos || name.host.find('\0') != std::string::npos) {
        return fail("white space in the host");
    }
    auto number = parsePort(port);
    if (!number) return std::unexpected(number.error());
    name.port = *number;
    return name;
}

std::shared_ptr<EndpointLookup> EndpointLookup::start(HostEndpoint name, Done done) {
    auto state = std::make_shared<State>();
    state->done = std::move(done);
    // The system resolver cannot be interrupted: a cancelled lookup's worker
    // finishes on its own and its result goes nowhere.
    std::thread([state, name = std::move(name)] {
        Result<Endpoint> result = lookUp(name);
        // The lock stays held while done runs, so cancel blocks until a running callback has
        // returned.
        std::lock_guard guard(state->lock);
        if (state->done) {
            // Moved out and cleared so the callback runs at most once.
            Done done = std::move(state->done);
            state->done = nullptr;
            done(std::move(result));
        }
    }).detach();
    // The constructor is private, so the object is built with new rather than make_shared.
    return std::shared_ptr<EndpointLookup>(new EndpointLookup(state));
}

void EndpointLookup::cancel() {
    std::lock_guard guard(state_->lock);
    state_->done = nullptr;
}

}  // namespace orvo
