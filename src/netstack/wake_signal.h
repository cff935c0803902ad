// A wake-up for the coroutines of one connection on the network thread: each
// waiter sleeps on a timer of its own (in its coroutine frame) that never
// expires by itself; notify() cancels every wait. A notification given while
// nobody waits is kept for the next waiter, so a wake-up that happens between
// a caller's last look at its condition and its wait is never lost. Waiters
// loop on their condition, so an extra wake-up costs one more look.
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

#include <algorithm>
#include <chrono>
#include <vector>

namespace orvo {

class WakeSignal {
public:
    WakeSignal() = default;
    WakeSignal(const WakeSignal&) = delete;
    WakeSignal& operator=(const WakeSignal&) = delete;

    // Returns when notified (at once if a notification is pending), or at
    // the deadline (then true is returned).
    asio::awaitable<bool> wait(std::chrono::steady_clock::time_point deadline =
                                   std::chrono::steady_clock::time_point::max()) {
        if (pending_) {
            pending_ = false;
            co_return false;
        }
        asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
        // Forgets the timer however the wait ends, also when the frame is
        // destroyed with a stopped loop.
        struct Registration {
            WakeSignal& signal;
            asio::steady_timer* timer;
            ~Registration() { std::erase(signal.waiting_, timer); }
        } registration{*this, &timer};
        waiting_.push_back(&timer);
        std::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        co_return !ec;  // success means the deadline passed
    }

    void notify() {
        if (waiting_.empty()) {
            pending_ = true;
            return;
        }
        for (asio::steady_timer* timer : waiting_) timer->cancel();
    }

    std::size_t waiters() const { return waiting_.size(); }

private:
    std::vector<asio::steady_timer*> waiting_;
    bool pending_ = false;
};

}  // namespace orvo
