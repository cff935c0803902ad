// A wake-up for one coroutine on the network thread: the waiter sleeps on a
// timer that never expires by itself; notify() cancels the wait. Everything
// runs on one thread, and callers test their condition right before waiting,
// so no wake-up is lost.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/redirect_error.hpp>

#include <chrono>

namespace orvo {

class WakeSignal {
public:
    explicit WakeSignal(const asio::any_io_executor& executor) : timer_(executor) {}

    // Returns when notified, or at the deadline (then true is returned).
    asio::awaitable<bool> wait(std::chrono::steady_clock::time_point deadline =
                                   std::chrono::steady_clock::time_point::max()) {
        timer_.expires_at(deadline);
        std::error_code ec;
        co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        co_return !ec;  // success means the deadline passed
    }

    void notify() { timer_.cancel(); }

private:
    asio::steady_timer timer_;
};

}  // namespace orvo
