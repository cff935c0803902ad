// No copy of the private key is left behind in freed memory: while a tunnel
// starts and stops, every block given back to the heap is searched for the
// key's base64 and hex texts before it is freed.
#include <gtest/gtest.h>

#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

#include "tunnel/session.h"

namespace {

std::atomic<bool> scanning{false};
struct Needle {
    const char* text = nullptr;
    std::size_t size = 0;
    std::atomic<int> found{0};
};
Needle needles[2];

void scanFreedBlock(void* block) {
    if (block == nullptr || !scanning.load(std::memory_order_relaxed)) return;
    const std::size_t size = malloc_usable_size(block);
    for (Needle& needle : needles) {
        if (needle.text != nullptr && memmem(block, size, needle.text, needle.size) != nullptr) ++needle.found;
    }
}

}  // namespace

void* operator new(std::size_t size) {
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return std::malloc(size == 0 ? 1 : size); }
void operator delete(void* p) noexcept {
    scanFreedBlock(p);
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    scanFreedBlock(p);
    std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    scanFreedBlock(p);
    std::free(p);
}

namespace orvo {
namespace {

// A key no test anywhere else uses, so a find is this start's leftover.
constexpr const char* kKeyBase64 = "oK8s2rT+ZQm9xWcL1vNhB3jYfE7uA0pGdI4kS6wRq1M=";
constexpr const char* kPeerBase64 = "HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw=";

std::string hexOfBase64(const std::string& b64) {
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string bytes;
    unsigned acc = 0;
    int bits = 0;
    for (char c : b64) {
        if (c == '=') break;
        acc = (acc << 6) | static_cast<unsigned>(alphabet.find(c));
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    std::string hex;
    for (unsigned char c : bytes) {
        hex.push_back("0123456789abcdef"[c >> 4]);
        hex.push_back("0123456789abcdef"[c & 15]);
    }
    return hex;
}

TEST(SecretHeap, StartAndStopLeaveNoKeyInFreedMemory) {
    Config config;
    config.PrivateKey = kKeyBase64;
    config.PeerPublicKey = kPeerBase64;
    config.Endpoint = "127.0.0.1:9";  // loopback: the handshake goes nowhere else
    config.TunnelIP = "10.77.0.2";
    config.ServerIP = "10.77.0.1";
    config.ServerPort = "7";
    const std::string hex = hexOfBase64(kKeyBase64);
    ASSERT_EQ(hex.size(), 64u);
    needles[0].text = kKeyBase64;
    needles[0].size = std::strlen(kKeyBase64);
    needles[1].text = hex.c_str();
    needles[1].size = hex.size();

    // The stop switches the proxy off: in a file of the test's own.
    const std::string store = "/tmp/orvo-secret-heap-" + std::to_string(::getpid());
    ::setenv("ORVO_PROXY_STORE", store.c_str(), 1);

    scanning = true;
    for (const bool waitForProbe : {false, true}) {
        auto started = startTunnel(config);
        ASSERT_TRUE(started) << started.error().message;
        if (waitForProbe) std::this_thread::sleep_for(std::chrono::milliseconds(1300));
        stopTunnel();
    }
    // A start that fails after the key was converted.
    Config badPeer = config;
    badPeer.PeerPublicKey = "AAEC";
    EXPECT_FALSE(startTunnel(badPeer));
    stopTunnel();
    scanning = false;

    ::unsetenv("ORVO_PROXY_STORE");
    std::remove(store.c_str());
    EXPECT_EQ(needles[0].found.load(), 0) << "freed blocks held the base64 private key";
    EXPECT_EQ(needles[1].found.load(), 0) << "freed blocks held the private key in hex";
}

}  // namespace
}  // namespace orvo
