// The connection wake-up: a notification is never lost, whoever waits.
#include "netstack/wake_signal.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

namespace orvo {
namespace {

using namespace std::chrono_literals;

TEST(WakeSignal, ANotificationBeforeTheWaitIsKept) {
    asio::io_context io;
    WakeSignal signal;
    signal.notify();
    std::optional<bool> timedOut;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        timedOut = co_await signal.wait(std::chrono::steady_clock::now() + 10s);
    }, asio::detached);
    io.run_for(1s);
    ASSERT_TRUE(timedOut.has_value()) << "the kept notification ends the wait at once";
    EXPECT_FALSE(*timedOut);
}

TEST(WakeSignal, EveryWaiterWakesAndDeadlinesHold) {
    asio::io_context io;
    WakeSignal signal;
    int woken = 0;
    std::optional<bool> late;
    for (int i = 0; i < 2; ++i) {
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
            if (!co_await signal.wait()) ++woken;
        }, asio::detached);
    }
    // Runs the loop until the condition holds, at most a second (a busy
    // machine, or Wine, may take more than one short run to get there).
    auto runUntil = [&](auto condition) {
        const auto limit = std::chrono::steady_clock::now() + 1s;
        while (!condition() && std::chrono::steady_clock::now() < limit) {
            io.restart();
            io.run_for(5ms);
        }
    };
    runUntil([&] { return signal.waiters() == 2u; });
    EXPECT_EQ(signal.waiters(), 2u);
    signal.notify();
    runUntil([&] { return woken == 2; });
    EXPECT_EQ(woken, 2);
    EXPECT_EQ(signal.waiters(), 0u);

    io.restart();
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        late = co_await signal.wait(std::chrono::steady_clock::now() + 30ms);
    }, asio::detached);
    io.run_for(200ms);
    ASSERT_TRUE(late.has_value());
    EXPECT_TRUE(*late) << "nothing notified: the deadline ended the wait";
}

}  // namespace
}  // namespace orvo
