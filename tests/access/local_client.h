// A local TCP client for the tests of the proxy and the forward: raw bytes
// in and out with time limits, so a test can tell "closed", "nothing sent"
// and "still open" apart.
#pragma once

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include <chrono>
#include <cstdint>
#include <span>
#include <sstream>
#include <string>
#include <vector>

namespace orvo::test {

using Bytes = std::vector<std::uint8_t>;

inline Bytes bytesOf(std::initializer_list<int> values) {
    Bytes out;
    for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
    return out;
}
inline Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }
inline Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
inline Bytes bytesOf(std::span<const std::uint8_t> bytes) { return Bytes(bytes.begin(), bytes.end()); }
// The four bytes of a dotted-decimal IPv4 address, and a port as two bytes
// in network order, as SOCKS requests carry them.
inline Bytes ipv4(const std::string& text) {
    Bytes out;
    std::stringstream in(text);
    std::string part;
    while (std::getline(in, part, '.')) out.push_back(static_cast<std::uint8_t>(std::stoi(part)));
    return out;
}
inline Bytes port16(int port) { return bytesOf({port >> 8, port & 0xff}); }

class LocalClient {
public:
    struct Read {
        Bytes bytes;
        bool closed = false;   // the other side ended the connection
        bool timedOut = false; // the limit passed first
    };

    bool connect(std::uint16_t port) {
        std::error_code ec;
        socket_.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
        return !ec;
    }
    bool send(const Bytes& bytes) {
        std::error_code ec;
        asio::write(socket_, asio::buffer(bytes), ec);
        return !ec;
    }
    // Reads until `count` bytes came, the connection ended, or the limit.
    Read read(std::size_t count, std::chrono::milliseconds limit) {
        Read out;
        out.bytes.resize(count);
        std::size_t got = 0;
        std::error_code result;
        bool done = false;
        asio::async_read(socket_, asio::buffer(out.bytes), asio::transfer_exactly(count),
                         [&](const std::error_code& ec, std::size_t n) {
                             result = ec;
                             got = n;
                             done = true;
                         });
        io_.restart();
        io_.run_for(limit);
        if (!done) {
            socket_.cancel();
            io_.restart();
            io_.run();
            out.timedOut = true;
        }
        out.bytes.resize(got);
        if (result && result != asio::error::operation_aborted) out.closed = true;
        return out;
    }
    // Reads everything until the other side ends or the limit passes.
    Read readToEnd(std::chrono::milliseconds limit) { return read(16 << 20, limit); }
    void close() {
        std::error_code ignored;
        socket_.close(ignored);
    }
    asio::ip::tcp::socket& socket() { return socket_; }

private:
    asio::io_context io_;
    asio::ip::tcp::socket socket_{io_};
};

}  // namespace orvo::test
