// Shared set-up for the engine's fuzz targets: deterministic randomness, a
// sink that keeps the last datagram, and a client/server pair of engines
// brought to a chosen state once per process.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/crypto_init.h"
#include "wireguard/engine.h"
#include "wireguard/messages.h"

namespace orvo::wg::fuzz {

class FixedRandom final : public RandomSource {
public:
    explicit FixedRandom(std::uint64_t seed) : state_(seed) {}
    void fill(std::uint8_t* out, std::size_t size) override {
        for (std::size_t i = 0; i < size; ++i) {
            state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
            out[i] = static_cast<std::uint8_t>(state_ >> 56);
        }
    }

private:
    std::uint64_t state_;
};

class QuietLog final : public LogSink {
public:
    void verbose(std::string_view) override {}
    void error(std::string_view) override {}
};

struct Sink final : EngineOutput {
    std::vector<std::vector<std::uint8_t>> datagrams;
    std::size_t delivered = 0;
    void sendDatagram(const Endpoint&, std::span<const std::uint8_t> d) override {
        if (datagrams.size() < 64) datagrams.emplace_back(d.begin(), d.end());
    }
    void deliverPacket(std::span<const std::uint8_t> p) override { delivered += p.size(); }
};

inline std::string hexOf(const std::uint8_t* p, std::size_t n) {
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        s.push_back(d[p[i] >> 4]);
        s.push_back(d[p[i] & 15]);
    }
    return s;
}

inline std::vector<std::uint8_t> ipv4(const std::uint8_t src[4], const std::uint8_t dst[4]) {
    std::vector<std::uint8_t> p(60, 0x61);
    p[0] = 0x45;
    p[2] = 0;
    p[3] = 60;
    std::memcpy(p.data() + 12, src, 4);
    std::memcpy(p.data() + 16, dst, 4);
    return p;
}

// Client a and server b. `sessionUp`: a full handshake and one packet each
// way; otherwise a has sent one initiation that b has not answered yet.
struct Pair {
    FixedRandom randomA{1}, randomB{2};
    QuietLog log;
    Sink outA, outB;
    std::unique_ptr<Engine> a, b;
    TimePoint now = TimePoint{} + std::chrono::hours(1);
    Endpoint addrA = *parseEndpoint("127.0.0.1:40000");
    Endpoint addrB = *parseEndpoint("127.0.0.1:51820");
    // Real messages seen while setting up, for the fuzzer to start from.
    std::vector<std::vector<std::uint8_t>> samples;
    std::uint32_t indexA = 0, indexB = 0;

    explicit Pair(bool sessionUp) {
        if (!initCrypto()) std::abort();
        a = std::make_unique<Engine>(outA, log, randomA);
        b = std::make_unique<Engine>(outB, log, randomB);
        std::uint8_t ka[32], kb[32], pa[32], pb[32];
        randomA.fill(ka, 32);
        randomB.fill(kb, 32);
        x25519Public(pa, ka);
        x25519Public(pb, kb);
        a->setWallClock(WallTime{} + std::chrono::hours(480000), now);
        b->setWallClock(WallTime{} + std::chrono::hours(480000), now);
        a->applyConfig("private_key=" + hexOf(ka, 32) + "\npublic_key=" + hexOf(pb, 32) +
                           "\nendpoint=127.0.0.1:51820\nallowed_ip=10.0.0.2/32\n",
                       now);
        b->applyConfig("private_key=" + hexOf(kb, 32) + "\npublic_key=" + hexOf(pa, 32) + "\nallowed_ip=10.0.0.1/32\n",
                       now);
        a->up(now);
        b->up(now);
        const std::uint8_t ipA[4] = {10, 0, 0, 1}, ipB[4] = {10, 0, 0, 2};
        a->sendPacket(ipv4(ipA, ipB), now);  // initiation
        take(outA);
        if (!samples.empty()) indexA = loadLe32(samples[0].data() + kInitSender);
        if (!sessionUp) return;
        deliver(outA, *b, addrA);  // b answers
        take(outB);
        if (samples.size() > 1) indexB = loadLe32(samples[1].data() + kRespSender);
        deliver(outB, *a, addrB);  // a's staged packet goes out
        take(outA);
        deliver(outA, *b, addrA);
        b->sendPacket(ipv4(ipB, ipA), now);
        take(outB);
        deliver(outB, *a, addrB);
        outA.datagrams.clear();
        outB.datagrams.clear();
    }

    void take(Sink& s) {
        for (const auto& d : s.datagrams) samples.push_back(d);
    }
    void deliver(Sink& from, Engine& to, const Endpoint& source) {
        auto pending = std::move(from.datagrams);
        from.datagrams.clear();
        for (auto& d : pending) to.receiveDatagram(d, source, now);
    }
};

// Turns fuzz input into one datagram. The first byte picks how:
//   0..63    the remaining bytes as they are
//   64..127  a real captured message with the remaining bytes xored in
//   128..191 the remaining bytes with a real receiver index put in place
//   192..255 as 0..63, and the clock moves on by the second byte in seconds
inline std::vector<std::uint8_t> datagramFrom(const std::uint8_t* data, std::size_t size, const Pair& pair,
                                              std::uint32_t index, TimePoint& now) {
    if (size == 0) return {};
    const std::uint8_t mode = data[0];
    ++data;
    --size;
    std::vector<std::uint8_t> out(data, data + size);
    if (mode >= 64 && mode < 128 && !pair.samples.empty()) {
        out = pair.samples[mode % pair.samples.size()];
        for (std::size_t i = 0; i < size && i < out.size(); ++i) out[i] ^= data[i];
        if (size > out.size()) out.insert(out.end(), data + out.size(), data + size);
    } else if (mode >= 128 && mode < 192 && out.size() >= 8) {
        storeLe32(out.data() + 4, index);
    } else if (mode >= 192 && size > 0) {
        now += std::chrono::seconds(data[0]);
    }
    return out;
}

}  // namespace orvo::wg::fuzz
