// Engine figures: transport seal+open through two engines against raw
// libgcrypt ChaCha20-Poly1305 on the same packets in the same run, full
// handshakes per second, and heap bytes per peer.
//
//   orvo_wireguard_bench [seconds-per-measurement]   (default 0.5)
#include <gcrypt.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/crypto_init.h"
#include "wireguard/engine.h"
#include "wireguard/engine_core.h"

namespace {

using namespace orvo::wg;
using BenchClock = std::chrono::steady_clock;

// The plaintext packet size used throughout; it is also written into the IPv4 total-length field
// of the engine packet.
constexpr std::size_t kPacket = 1420;
// Can be set from argv; handshakeFigures raises it to at least 0.5 for its own rounds, then
// restores it.
double secondsPerRun = 0.5;

// Verbose lines are printed only when BENCH_LOG is set; errors are always printed.
class QuietLog final : public LogSink {
public:
    void verbose(std::string_view line) override {
        if (std::getenv("BENCH_LOG")) std::fprintf(stderr, "%.*s\n", int(line.size()), line.data());
    }
    void error(std::string_view line) override { std::fprintf(stderr, "engine error: %.*s\n", int(line.size()), line.data()); }
};

// Lowercase hex, two characters per byte, used to write keys into the engines' configuration text.
std::string hex(const std::uint8_t* p, std::size_t n) {
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        s.push_back(d[p[i] >> 4]);
        s.push_back(d[p[i] & 15]);
    }
    return s;
}

// Runs `body` (one packet per call) for about secondsPerRun; packets/s.
template <typename F>
double rate(F&& body) {
    std::size_t count = 0;
    const auto start = BenchClock::now();
    auto now = start;
    while (now - start < std::chrono::duration<double>(secondsPerRun)) {
        for (int i = 0; i < 256; ++i) body();
        count += 256;
        now = BenchClock::now();
    }
    return count / std::chrono::duration<double>(now - start).count();
}

// --- raw libgcrypt: one handle per direction, nonce per packet, in place
struct RawAead {
    // Both handles get the same random key, so open can verify what seal produced.
    gcry_cipher_hd_t seal = nullptr, open = nullptr;
    // Holds the packet followed by its 16-byte Poly1305 tag; both seal and open work in place
    // here.
    std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(kPacket + 16);
    // Callers advance the counter only after a seal and its open, so the pair uses the same nonce.
    std::uint64_t counter = 0;
    RawAead() {
        std::uint8_t key[32];
        gcry_randomize(key, sizeof key, GCRY_STRONG_RANDOM);
        gcry_cipher_open(&seal, GCRY_CIPHER_CHACHA20, GCRY_CIPHER_MODE_POLY1305, 0);
        gcry_cipher_open(&open, GCRY_CIPHER_CHACHA20, GCRY_CIPHER_MODE_POLY1305, 0);
        gcry_cipher_setkey(seal, key, 32);
        gcry_cipher_setkey(open, key, 32);
        std::memset(buffer.data(), 0xab, buffer.size());
    }
    ~RawAead() {
        gcry_cipher_close(seal);
        gcry_cipher_close(open);
    }
    // The nonce is four zero bytes, then the 64-bit counter in host byte order.
    void nonce(std::uint8_t n[12]) {
        std::memset(n, 0, 4);
        std::memcpy(n + 4, &counter, 8);
    }
    // Encrypts with no associated data and appends the tag after the packet.
    void sealOne() {
        std::uint8_t n[12];
        nonce(n);
        gcry_cipher_setiv(seal, n, 12);
        gcry_cipher_encrypt(seal, buffer.data(), kPacket, nullptr, 0);
        gcry_cipher_gettag(seal, buffer.data() + kPacket, 16);
    }
    // Decrypts the buffer sealOne just produced, restoring the plaintext, and aborts if the tag
    // does not verify.
    void openOne() {
        std::uint8_t n[12];
        nonce(n);
        gcry_cipher_setiv(open, n, 12);
        gcry_cipher_decrypt(open, buffer.data(), kPacket, nullptr, 0);
        if (gcry_cipher_checktag(open, buffer.data() + kPacket, 16) != 0) std::abort();
    }
};

// --- two engines wired back to back: a's datagram goes straight into b
struct Wire final : EngineOutput {
    Engine* peer = nullptr;
    Endpoint self;
    std::vector<std::uint8_t> receiveBuffer = std::vector<std::uint8_t>(2048);
    std::size_t delivered = 0;
    bool forward = true;
    TimePoint now{};
    // With forward false, datagrams are dropped, so only the sending engine's work is timed.
    void sendDatagram(const Endpoint&, std::span<const std::uint8_t> d) override {
        if (!forward) return;
        // What the UDP receive of the other side would hand over: a copy in
        // its own buffer, decrypted in place there.
        std::memcpy(receiveBuffer.data(), d.data(), d.size());
        // The delivery is synchronous: the peer's receive and decryption run inside the sender's
        // call, so one sendPacket times both seal and open.
        peer->receiveDatagram(std::span<std::uint8_t>(receiveBuffer.data(), d.size()), self, now);
    }
    // Adds up the plaintext bytes that the engine hands out after decryption.
    void deliverPacket(std::span<const std::uint8_t> p) override { delivered += p.size(); }
};

struct EnginePair {
    QuietLog log;
    Wire wireA, wireB;
    Engine a{wireA, log}, b{wireB, log};
    std::vector<std::uint8_t> packet = std::vector<std::uint8_t>(kPacket, 0xab);
    // A fixed clock that is not advanced during the transport measurements.
    TimePoint now = TimePoint{} + std::chrono::hours(1);

    EnginePair() {
        std::uint8_t ka[32], kb[32], pa[32], pb[32];
        gcry_randomize(ka, 32, GCRY_STRONG_RANDOM);
        gcry_randomize(kb, 32, GCRY_STRONG_RANDOM);
        // Each side's public key is derived so that it can be written into the other side's
        // configuration.
        x25519Public(pa, ka);
        x25519Public(pb, kb);
        wireA.peer = &b;
        wireB.peer = &a;
        wireA.now = wireB.now = now;
        wireA.self = *parseEndpoint("127.0.0.1:1000");
        wireB.self = *parseEndpoint("127.0.0.1:2000");
        // Only a is given an endpoint, so a is the side that initiates.
        a.applyConfig("private_key=" + hex(ka, 32) + "\npublic_key=" + hex(pb, 32) +
                          "\nendpoint=127.0.0.1:2000\nallowed_ip=10.0.0.2/32\n",
                      now);
        b.applyConfig("private_key=" + hex(kb, 32) + "\npublic_key=" + hex(pa, 32) + "\nallowed_ip=10.0.0.1/32\n", now);
        a.up(now);
        b.up(now);
        packet[0] = 0x45;
        packet[2] = kPacket >> 8;
        packet[3] = kPacket & 0xff;
        const std::uint8_t src[4] = {10, 0, 0, 1}, dst[4] = {10, 0, 0, 2};
        std::memcpy(packet.data() + 12, src, 4);
        std::memcpy(packet.data() + 16, dst, 4);
        // Because the Wire delivers synchronously, b must have delivered exactly one packet by the
        // time this call returns.
        a.sendPacket(packet, now);  // handshake + first packet
        if (wireB.delivered != kPacket) {
            std::fprintf(stderr, "engine pair did not come up\n");
            std::exit(1);
        }
    }
    // One call seals a packet and, when forwarding is on, also opens it in b.
    void sealOpenOne() { a.sendPacket(packet, now); }
};

void transportFigures() {
    RawAead raw;
    EnginePair pair;
    double bestRaw = 0, bestEngine = 0, bestRawSeal = 0, bestEngineSeal = 0;
    // Interleaved rounds, best of each: both see the same machine state.
    for (int round = 0; round < 5; ++round) {
        bestRaw = std::max(bestRaw, rate([&] {
                               raw.sealOne();
                               raw.openOne();
                               // The counter advances after both calls, so seal and open use the
                               // same nonce.
                               ++raw.counter;
                           }));
        bestEngine = std::max(bestEngine, rate([&] { pair.sealOpenOne(); }));
        bestRawSeal = std::max(bestRawSeal, rate([&] {
                                   raw.sealOne();
                                   ++raw.counter;
                               }));
        // Seal-only engine rate: a still encrypts each packet, but the datagram is dropped.
        pair.wireA.forward = false;
        bestEngineSeal = std::max(bestEngineSeal, rate([&] { pair.sealOpenOne(); }));
        pair.wireA.forward = true;
    }
    // Each packet is 0.00142 MB, so 1e6 packets/s corresponds to 1420 MB/s.
    const double mb = kPacket / 1e6;
    std::printf("transport, %zu-byte packets, one core:\n", kPacket);
    std::printf("  seal+open  raw libgcrypt %8.0f packets/s %7.1f MB/s\n", bestRaw, bestRaw * mb);
    std::printf("  seal+open  engine        %8.0f packets/s %7.1f MB/s   ratio %.3f\n", bestEngine, bestEngine * mb,
                bestEngine / bestRaw);
    std::printf("  seal       raw libgcrypt %8.0f packets/s %7.1f MB/s\n", bestRawSeal, bestRawSeal * mb);
    std::printf("  seal       engine        %8.0f packets/s %7.1f MB/s   ratio %.3f\n", bestEngineSeal,
                bestEngineSeal * mb, bestEngineSeal / bestRawSeal);
}

// --- handshakes: create initiation -> consume -> create response -> consume
void handshakeFigures() {
    QuietLog log;
    Wire none;
    // Drives the handshake on EngineCore directly, passing the messages between the two cores by
    // hand instead of through a Wire.
    EngineCore initiator(none, log, systemRandom()), responder(none, log, systemRandom());
    std::uint8_t ki[32], kr[32];
    gcry_randomize(ki, 32, GCRY_STRONG_RANDOM);
    gcry_randomize(kr, 32, GCRY_STRONG_RANDOM);
    TimePoint now = TimePoint{} + std::chrono::hours(1);
    initiator.setPrivateKey(ki, now);
    responder.setPrivateKey(kr, now);
    Peer* toResponder = initiator.addPeer(responder.publicKey_);
    Peer* toInitiator = responder.addPeer(initiator.publicKey_);
    (void)toInitiator;
    const Endpoint from = *parseEndpoint("127.0.0.1:1000");
    std::size_t failures = 0;
    auto one = [&] {
        now += std::chrono::milliseconds(25);  // past the responder's flood limit
        std::uint8_t init[kInitiationSize], resp[kResponseSize];
        if (!initiator.createInitiation(*toResponder, init, now)) ++failures;
        // MACs are added after the initiation is created and checked before it is consumed; any
        // state other than ValidNoCookie counts as a failure.
        initiator.addMacs(*toResponder, init, sizeof init, now);
        if (responder.validateMacs(init, sizeof init, from, false, now) != MacState::ValidNoCookie) ++failures;
        // A missing peer or a failed response ends this handshake early, because there is nothing
        // to send back.
        Peer* p = responder.consumeInitiation(init, now);
        if (p == nullptr || !responder.createResponse(*p, resp)) {
            ++failures;
            return;
        }
        responder.addMacs(*p, resp, sizeof resp, now);
        // The responder starts its session before the initiator consumes the response.
        responder.beginSession(*p, now);
        if (initiator.validateMacs(resp, sizeof resp, from, false, now) != MacState::ValidNoCookie) ++failures;
        Peer* q = initiator.consumeResponse(resp);
        if (q == nullptr || !initiator.beginSession(*q, now)) ++failures;
    };
    const double saved = secondsPerRun;
    // Each handshake round lasts at least 0.5 s, even when a shorter time was requested.
    secondsPerRun = std::max(0.5, saved);
    double best = 0;
    for (int round = 0; round < 3; ++round) {
        // Unlike rate, this loop reads the clock after every handshake.
        std::size_t count = 0;
        const auto start = BenchClock::now();
        while (BenchClock::now() - start < std::chrono::duration<double>(secondsPerRun)) {
            one();
            ++count;
        }
        best = std::max(best, count / std::chrono::duration<double>(BenchClock::now() - start).count());
    }
    secondsPerRun = saved;
    // Failures are summed over all rounds; any failure at all adds the marker.
    std::printf("handshakes (both sides, one core): %.0f per second%s\n", best, failures ? "  (FAILURES)" : "");
}

// --- heap bytes per peer (glibc's in-use figure, before and after)
std::size_t heapInUse() {
    // Trimming first returns freed memory to the system; uordblks is glibc's count of bytes in
    // allocated chunks.
    malloc_trim(0);
    return mallinfo2().uordblks;
}

void memoryFigures() {
    QuietLog log;
    Wire none;
    // The number of peers configured, and also the number of standalone key pairs created.
    constexpr int kPeers = 2000;
    const std::size_t base = heapInUse();
    // The engine is created after the base reading, so withEngine - base covers the engine and its
    // private-key configuration.
    auto engine = std::make_unique<Engine>(none, log);
    std::uint8_t key[32];
    gcry_randomize(key, 32, GCRY_STRONG_RANDOM);
    TimePoint now{};
    engine->applyConfig("private_key=" + hex(key, 32) + "\n", now);
    const std::size_t withEngine = heapInUse();
    std::string text;
    for (int i = 0; i < kPeers; ++i) {
        std::uint8_t pub[32];
        // The public keys are random bytes, not derived from any private key.
        gcry_randomize(pub, 32, GCRY_WEAK_RANDOM);
        text += "public_key=" + hex(pub, 32) + "\nendpoint=192.0.2." + std::to_string(i % 250 + 1) +
                ":51820\nallowed_ip=10." + std::to_string(i / 250) + "." + std::to_string(i % 250) +
                ".1/32\npersistent_keepalive_interval=25\n";
    }
    // All peers are applied in a single applyConfig call.
    engine->applyConfig(text, now);
    const std::size_t withPeers = heapInUse();

    // A session key pair: two keyed ciphers and the replay window.
    std::vector<std::unique_ptr<Keypair>> keypairs;
    // The key pairs stand alone and are not attached to any peer. The growth of the keypairs
    // vector's own storage falls inside this measurement as well.
    const std::size_t beforeKeys = heapInUse();
    for (int i = 0; i < kPeers; ++i) {
        auto kp = std::make_unique<Keypair>();
        kp->sending.setKey(key);
        kp->receiving.setKey(key);
        keypairs.push_back(std::move(kp));
    }
    const std::size_t withKeys = heapInUse();
    // For example, 4,000,000 bytes added across 2000 peers is 2000 bytes per peer.
    const double perPeer = double(withPeers - withEngine) / kPeers;
    const double perKeypair = double(withKeys - beforeKeys) / kPeers;
    std::printf("memory: engine %zu bytes (incl. its 64 KiB send buffer); per configured peer %.0f bytes;\n",
                withEngine - base, perPeer);
    std::printf("        per session key pair %.0f bytes; a peer with a session (current + previous) ~%.0f bytes\n",
                perKeypair, perPeer + 2 * perKeypair);
}

}  // namespace

int main(int argc, char** argv) {
    // The optional first argument sets the seconds per measurement; atof returns 0 for text that
    // is not a number.
    if (argc > 1) secondsPerRun = std::atof(argv[1]);
    // libgcrypt is initialised before any of the figures call into it.
    if (!orvo::initCrypto()) return 1;
    std::printf("libgcrypt %s\n", gcry_check_version(nullptr));
    transportFigures();
    handshakeFigures();
    memoryFigures();
    return 0;
}
