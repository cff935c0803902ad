#include "access/local_listener.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <unordered_map>

#include "tunnel/network_thread.h"
#include "tunnel/session.h"

#ifdef _WIN32
#include <winsock2.h>
#endif

namespace orvo {
namespace {

// A pause before accepting again after a failure that is not the listener's
// end (out of descriptors, a client gone before it was accepted), so that
// one bad moment does not end the listener for good.
constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(50);

// A listener and the clients it accepted that are still being served, all
// touched on the network thread only.
class LocalListener final : public SessionListener {
public:
    explicit LocalListener(asio::io_context& io) : acceptor(io) {}
    void close() override {
        std::error_code ignored;
        acceptor.close(ignored);
        auto served = std::move(clients);
        clients.clear();
        for (auto& [id, weak] : served) {
            if (auto client = weak.lock()) client->close(ignored);
        }
    }
    std::uint64_t add(const std::shared_ptr<asio::ip::tcp::socket>& client) {
        clients.emplace(++lastId, client);
        return lastId;
    }
    void remove(std::uint64_t id) { clients.erase(id); }

    asio::ip::tcp::acceptor acceptor;

private:
    std::unordered_map<std::uint64_t, std::weak_ptr<asio::ip::tcp::socket>> clients;
    std::uint64_t lastId = 0;
};

Result<asio::ip::port_type> parsePort(std::string_view text) {
    unsigned value = 0;
    const char* end = text.data() + text.size();
    if (text.empty()) return asio::ip::port_type{0};  // any free port
    auto [last, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc() || last != end || value > 65535) return fail("invalid port");
    return static_cast<asio::ip::port_type>(value);
}

Status openListener(asio::ip::tcp::acceptor& acceptor, asio::ip::port_type port) {
    std::error_code ec;
    const asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) {
#ifdef _WIN32
        // On Windows an address-reuse option would let a second listener take
        // a port in use; claim it exclusively instead.
        BOOL exclusive = TRUE;
        ::setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
                     sizeof exclusive);
#else
        // Elsewhere it only lets the next start listen while old connections
        // of the port linger in TIME_WAIT; a second listener is still refused.
        acceptor.set_option(asio::socket_base::reuse_address(true), ec);
#endif
    }
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        std::error_code ignored;
        acceptor.close(ignored);
        return fail(ec.message());
    }
    return {};
}

asio::awaitable<void> acceptClients(std::shared_ptr<LocalListener> listener, ClientTask serve) {
    auto executor = co_await asio::this_coro::executor;
    for (;;) {
        std::error_code ec;
        asio::ip::tcp::socket client = co_await listener->acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
        if (!listener->acceptor.is_open() || ec == asio::error::operation_aborted) co_return;
        if (ec) {
            asio::steady_timer pause(executor, kAcceptRetryDelay);
            co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            if (!listener->acceptor.is_open()) co_return;
            continue;
        }
        std::error_code ignored;
        client.set_option(asio::ip::tcp::no_delay(true), ignored);
        auto served = std::make_shared<asio::ip::tcp::socket>(std::move(client));
        const std::uint64_t id = listener->add(served);
        asio::co_spawn(executor, serve(std::move(served)), [listener, id](std::exception_ptr) { listener->remove(id); });
    }
}

}  // namespace

Status startLocalListener(std::string_view port, ClientTask serve) {
    const std::string address = "127.0.0.1:" + std::string(port);
    const auto failure = [&](const std::string& why) { return fail("listen tcp " + address + ": " + why); };
    auto number = parsePort(port);
    if (!number) return failure(number.error().message);
    std::shared_ptr<NetworkThread> thread = tunnelThread();
    if (thread == nullptr) return failure("the tunnel is not running");

    return thread->call([&]() -> Status {
        auto listener = std::make_shared<LocalListener>(thread->context());
        if (auto opened = openListener(listener->acceptor, *number); !opened) return failure(opened.error().message);
        attachListener(listener);
        asio::co_spawn(thread->context(), acceptClients(listener, std::move(serve)), asio::detached);
        return {};
    });
}

}  // namespace orvo
