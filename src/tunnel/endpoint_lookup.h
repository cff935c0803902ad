// Peer endpoints named by host ("vpn.example.net:51820"), as the WireGuard
// tools take them: the name is looked up (IPv4 and IPv6, the first address
// the system gives) on a worker thread of the lookup's own, so the network
// thread never waits on the resolver.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/ip_endpoint.h"

namespace orvo {

struct HostEndpoint {
    std::string host;
    std::uint16_t port = 0;
};

// Splits an endpoint text the way `wg` does: "[host]:port" (a literal IPv6
// address goes in brackets), else the part before the last colon is the
// host. The port is a decimal number from 1 to 65535.
Result<HostEndpoint> splitHostEndpoint(std::string_view text);

// One lookup under way. Its result goes to `done` once, on the worker
// thread; after cancel() has returned, done is neither running nor called.
class EndpointLookup {
public:
    using Done = std::function<void(Result<Endpoint>)>;

    static std::shared_ptr<EndpointLookup> start(HostEndpoint name, Done done);
    void cancel();

    struct State;

private:
    explicit EndpointLookup(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

}  // namespace orvo
