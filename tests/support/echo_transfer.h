// A verified bulk transfer through an echo service: one task writes a
// deterministic pattern and then half-closes, another reads it back and
// checks every byte, until the echo's own FIN.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "netstack/tunnel_connection.h"

namespace orvo::test {

// Byte i of the stream is i times 2654435761, shifted right by 13 and cut to 8 bits, so both tasks
// can derive any byte from its offset alone; for example, i = 1 gives 2654435761 >> 13 = 324027,
// whose low byte is 0xBB.
inline std::uint8_t patternByte(std::uint64_t i) { return static_cast<std::uint8_t>((i * 2654435761u) >> 13); }

// Shared by the writer and reader tasks through a shared_ptr; the caller sets total before
// startEchoTransfer, and with total 0 the writer only half-closes.
struct EchoTransfer {
    std::uint64_t total = 0;
    std::uint64_t sent = 0;  // queued for sending so far
    std::uint64_t received = 0;
    bool writerDone = false;
    bool readerDone = false;
    std::string writerError;
    std::string readerError;
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    // Only the task that ends second stamps finished, so seconds() means something only once
    // done() holds.
    std::chrono::steady_clock::time_point finished{};

    bool done() const { return writerDone && readerDone; }
    // Needs both ends finished, no error on either side, and every byte echoed back.
    bool ok() const { return done() && writerError.empty() && readerError.empty() && received == total; }
    double seconds() const { return std::chrono::duration<double>(finished - started).count(); }
};

// Starts both directions on the connection's executor; `state` tells when
// they are done.
inline void startEchoTransfer(const asio::any_io_executor& executor, std::shared_ptr<TunnelConnection> connection,
                              std::shared_ptr<EchoTransfer> state) {
    asio::co_spawn(executor, [connection, state]() -> asio::awaitable<void> {
        std::vector<std::uint8_t> block(256 * 1024);
        // The loop also stops once either side records an error, so a mismatch seen by the reader
        // halts further writes.
        for (std::uint64_t sent = 0; sent < state->total && state->writerError.empty() && state->readerError.empty();) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), state->total - sent));
            for (std::size_t i = 0; i < n; ++i) block[i] = patternByte(sent + i);
            auto written = co_await connection->writeAll(std::span(block.data(), n));
            // A failed write is recorded but sent still advances; the loop condition then ends the
            // loop on its next check.
            if (!written) state->writerError = written.error().message;
            sent += n;
            state->sent = sent;
        }
        // The half-close lets the echo end its own direction, which the reader sees as a
        // zero-length read.
        connection->shutdownWrite();
        state->writerDone = true;
        if (state->readerDone) state->finished = std::chrono::steady_clock::now();
    }, asio::detached);

    asio::co_spawn(executor, [connection, state]() -> asio::awaitable<void> {
        std::vector<std::uint8_t> buffer(128 * 1024);
        for (;;) {
            auto n = co_await connection->readSome(buffer);
            if (!n) {
                state->readerError = n.error().message;
                break;
            }
            // A zero-length read is the echo's FIN, the normal end of the transfer.
            if (*n == 0) break;
            for (std::size_t i = 0; i < *n; ++i) {
                // The expected offset is received plus i, because received grows only after a
                // whole chunk has been checked.
                if (buffer[i] != patternByte(state->received + i)) {
                    state->readerError = "data differs at byte " + std::to_string(state->received + i);
                    break;
                }
            }
            if (!state->readerError.empty()) break;
            state->received += *n;
        }
        state->readerDone = true;
        if (state->writerDone) state->finished = std::chrono::steady_clock::now();
    }, asio::detached);
}

}  // namespace orvo::test
