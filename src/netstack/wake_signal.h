// A wake-up for one coroutine on the network thread: the waiter sleeps on a
// timer of its own (in its coroutine frame) that never expires by itself;
// notify() cancels that wait. Everything runs on one thread, and callers test
// their condition right before waiting, so no wake-up is lost.
//
// The signal holds no asio object itself, so the object it belongs to (a
// connection) may outlive the event loop: a connection still referenced
// after the tunnel stopped and its loop ended is destroyed safely.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>

namespace orvo {

class WakeSignal {
public:
    WakeSignal() = default;
    WakeSignal(const WakeSignal&) = delete;
    WakeSignal& operator=(const WakeSignal&) = delete;

    // Returns when notified, or at the deadline (then true is returned).
    asio::awaitable<bool> wait(std::chrono::steady_clock::time_point deadline =
                                   std::chrono::steady_clock::time_point::max()) {
        asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
        // Forgets the timer however the wait ends, also when the frame is
        // destroyed with a stopped loop.
        struct Registration {
            WakeSignal& signal;
            ~Registration() { signal.waiting_ = nullptr; }
        } registration{*this};
        waiting_ = &timer;
        std::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        co_return !ec;  // success means the deadline passed
    }

    void notify() {
        if (waiting_ != nullptr) waiting_->cancel();
    }

private:
    asio::steady_timer* waiting_ = nullptr;
};

}  // namespace orvo
