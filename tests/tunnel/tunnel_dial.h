// Dialling and echoing through the running tunnel from a test's thread.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "netstack/tunnel_network.h"
#include "tunnel/network_thread.h"
#include "tunnel/session.h"

namespace orvo {

// Runs a coroutine on the tunnel's network thread and waits for it.
template <typename T>
T onNetworkThread(std::function<asio::awaitable<T>()> task) {
    std::shared_ptr<NetworkThread> thread = tunnelThread();
    if (thread == nullptr) return T(orvo::fail("no tunnel thread"));
    // Blocks the calling thread in future.get() until the coroutine ends, so this must be called
    // from a thread other than the network thread, which would otherwise wait on itself.
    auto future = asio::co_spawn(thread->context(), std::move(task), asio::use_future);
    return future.get();
}

inline Result<std::shared_ptr<TunnelConnection>> dialThroughTunnel(
    const std::string& target, std::chrono::steady_clock::duration limit = std::chrono::seconds(10)) {
    return onNetworkThread<Result<std::shared_ptr<TunnelConnection>>>(
        [=]() -> asio::awaitable<Result<std::shared_ptr<TunnelConnection>>> {
            TunnelNetwork* network = currentNetwork();
            if (network == nullptr) co_return orvo::fail("no current network");
            // The limit becomes a deadline only here, when the coroutine starts on the network
            // thread, so time spent queued does not count against it.
            co_return co_await network->dial(target, std::chrono::steady_clock::now() + limit);
        });
}

// Dials through the current network, sends the text and reads as much back.
inline Result<std::string> echoThroughTunnel(const std::string& target, const std::string& text,
                                             std::chrono::steady_clock::duration limit = std::chrono::seconds(10)) {
    return onNetworkThread<Result<std::string>>([=]() -> asio::awaitable<Result<std::string>> {
        // Read on the network thread, so this is the network that is current when the coroutine
        // runs, not when the call was made.
        TunnelNetwork* network = currentNetwork();
        if (network == nullptr) co_return orvo::fail("no current network");
        auto connection = co_await network->dial(target, std::chrono::steady_clock::now() + limit);
        if (!connection) co_return std::unexpected(connection.error());
        auto sent = co_await (*connection)->writeAll(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
        if (!sent) co_return std::unexpected(sent.error());
        std::string back;
        std::uint8_t buffer[4096];
        // Reads until at least as many bytes as were sent have come back; one read may bring more
        // than the rest, so the result can be longer than the text.
        while (back.size() < text.size()) {
            auto n = co_await (*connection)->readSome(buffer);
            if (!n) co_return std::unexpected(n.error());
            // A zero-byte read ends the loop early: "hello" answered by "hel" and then 0 returns
            // "hel".
            if (*n == 0) break;
            back.append(reinterpret_cast<const char*>(buffer), *n);
        }
        (*connection)->close();
        co_return back;
    });
}

}  // namespace orvo
