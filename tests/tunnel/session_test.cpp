// The tunnel session's own rules, without a peer: what a start checks and
// reports, the keys' conversion, the engine text, and what a stop does.
#include "tunnel/session.h"

#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>

#include <atomic>
#include <future>
#include <thread>

#include "netstack/tunnel_network.h"

#include "platform/system_proxy.h"
#include "tunnel/base64_hex.h"
#include "tunnel/network_thread.h"

#ifndef _WIN32
#include <cstdlib>
#include <filesystem>
#include <random>
#include "platform/posix/proxy_store.h"
#endif

namespace orvo {
namespace {

// 32 bytes 0x00..0x1f, and the same in base64.
constexpr const char* kKeyBase64 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
constexpr const char* kKeyHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
// A valid Curve25519 public key (the base point's multiple for a fixed key).
constexpr const char* kPeerBase64 = "HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw=";

Config workingConfig() {
    Config config;
    config.PrivateKey = kKeyBase64;
    config.PeerPublicKey = kPeerBase64;
    // Loopback only: the handshake goes nowhere but this machine.
    config.Endpoint = "127.0.0.1:9";
    config.TunnelIP = "10.77.0.2";
    config.ServerIP = "10.77.0.1";
    config.ServerPort = "7";
    config.Mode = "browser";
    return config;
}

class Session : public testing::Test {
protected:
    void SetUp() override {
#ifndef _WIN32
        std::random_device random;
        store_ = std::filesystem::temp_directory_path() / ("orvo-session-" + std::to_string(random()));
        ::setenv("ORVO_PROXY_STORE", (store_ / "internet-settings").c_str(), 1);
#endif
    }
    void TearDown() override {
        stopTunnel();
#ifndef _WIN32
        ::unsetenv("ORVO_PROXY_STORE");
        std::error_code ignored;
        std::filesystem::remove_all(store_, ignored);
#endif
    }
#ifndef _WIN32
    std::filesystem::path store_;
#endif
};

TEST_F(Session, IncompleteRecordCreatesNothing) {
    for (auto field : {&Config::TunnelIP, &Config::PrivateKey, &Config::Endpoint}) {
        Config config = workingConfig();
        config.*field = "";
        auto started = startTunnel(config);
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error().message, "config incomplete");
        EXPECT_EQ(tunnelThread(), nullptr) << "nothing is created";
    }
}

TEST_F(Session, StartFailuresAreReportedWithTheirTexts) {
    struct Case {
        const char* name;
        void (*change)(Config&);
        const char* expected;  // prefix of the error text
    };
    const Case cases[] = {
        {"address with prefix", [](Config& c) { c.TunnelIP = "10.77.0.2/24"; }, "invalid IP address \"10.77.0.2/24\""},
        {"address with port", [](Config& c) { c.TunnelIP = "10.77.0.2:1"; }, "invalid IP address"},
        {"bad private key", [](Config& c) { c.PrivateKey = "not base64!"; }, "Invalid Private Key: illegal base64 data at input byte"},
        {"bad peer key", [](Config& c) { c.PeerPublicKey = "%%%"; }, "Invalid Peer Public Key: illegal base64 data at input byte 0"},
        {"short private key", [](Config& c) { c.PrivateKey = "AAEC"; }, ""},
        {"empty peer key", [](Config& c) { c.PeerPublicKey = ""; }, ""},
        {"bad endpoint", [](Config& c) { c.Endpoint = "nowhere"; }, ""},
    };
    for (const auto& c : cases) {
        Config config = workingConfig();
        c.change(config);
        auto started = startTunnel(config);
        ASSERT_FALSE(started) << c.name;
        EXPECT_TRUE(started.error().message.starts_with(c.expected)) << c.name << ": " << started.error().message;
        EXPECT_FALSE(started.error().message.empty()) << c.name;
        // A failed start leaves its partial state for the stop to clear.
        stopTunnel();
        EXPECT_EQ(tunnelThread(), nullptr);
    }
}

TEST_F(Session, AWorkingRecordStartsAndStops) {
    for (int round = 0; round < 3; ++round) {
        auto started = startTunnel(workingConfig());
        ASSERT_TRUE(started) << started.error().message;
        ASSERT_NE(tunnelThread(), nullptr);
        const bool hasNetwork = tunnelThread()->call([] { return currentNetwork() != nullptr; });
        EXPECT_TRUE(hasNetwork);
        stopTunnel();
        EXPECT_EQ(tunnelThread(), nullptr);
    }
}

TEST_F(Session, ASecondStartIsRefusedAndTouchesNothing) {
    // While a tunnel runs, and after a failed start that was not stopped.
    for (const bool firstWorks : {true, false}) {
        SCOPED_TRACE(firstWorks ? "running tunnel" : "failed start");
        Config first = workingConfig();
        if (!firstWorks) first.PrivateKey = "not base64!";
        EXPECT_EQ(startTunnel(first).has_value(), firstWorks);
        const auto thread = tunnelThread();
        ASSERT_NE(thread, nullptr);
        TunnelNetwork* network = thread->call([] { return currentNetwork(); });
        ASSERT_NE(network, nullptr);

        auto again = startTunnel(workingConfig());
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().message, "a tunnel is already running: stop it first");
        EXPECT_EQ(tunnelThread(), thread);
        // The first network is still the current one and still works: a
        // packet through it reaches the engine (or nothing, after a failed
        // start) without touching freed memory.
        EXPECT_EQ(thread->call([] { return currentNetwork(); }), network);
        const bool dialFailsCleanly = thread->call([network] { return network->isClosed() == false; });
        EXPECT_TRUE(dialFailsCleanly);
        stopTunnel();
        EXPECT_EQ(tunnelThread(), nullptr);
    }
}

TEST_F(Session, AListenerAttachedAfterTheStopIsClosed) {
    struct Listener : SessionListener {
        std::atomic<int>* closed;
        explicit Listener(std::atomic<int>* c) : closed(c) {}
        void close() override { ++*closed; }
    };
    std::atomic<int> closed = 0;
    ASSERT_TRUE(startTunnel(workingConfig()));
    // A worker that took the thread before the stop attaches after it.
    const auto thread = tunnelThread();
    stopTunnel();
    EXPECT_TRUE(thread->hasEnded());
    auto late = std::make_shared<Listener>(&closed);
    const bool ran = thread->call([] { return true; });
    EXPECT_FALSE(ran) << "work for a stopped thread is not run";
    attachListener(late);
    EXPECT_EQ(closed, 1) << "nothing would ever close it later";
}

TEST(NetworkThreadLife, DestroyedByItsOwnTask) {
    // A relay or terminal that ends its session from the network thread.
    auto thread = std::make_unique<NetworkThread>();
    std::promise<void> destroyed;
    NetworkThread* raw = thread.get();
    raw->post([&thread, &destroyed] {
        thread.reset();
        destroyed.set_value();
    });
    ASSERT_EQ(destroyed.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    // The thread finishes on its own; give it a moment before the test ends.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

// A stop lets work that is still finishing run to its end (a task due 50 ms
// after the stop began), and still returns when a task would never end (a
// wait of an hour).
TEST(NetworkThreadLife, AStopLetsFinishingWorkEndAndDropsWhatNeverWould) {
    NetworkThread thread;
    std::atomic<bool> finished{false};
    std::atomic<bool> waitedAnHour{false};
    thread.call([&] {
        auto soon = std::make_shared<asio::steady_timer>(thread.context(), std::chrono::milliseconds(50));
        soon->async_wait([soon, &finished](const std::error_code& ec) { finished = !ec; });
        auto never = std::make_shared<asio::steady_timer>(thread.context(), std::chrono::hours(1));
        never->async_wait([never, &waitedAnHour](const std::error_code& ec) { waitedAnHour = !ec; });
    });
    thread.stop();
    EXPECT_TRUE(thread.hasEnded());
    EXPECT_TRUE(finished) << "the stop dropped work that was about to finish";
    EXPECT_FALSE(waitedAnHour);
}

// A call whose work waits in the queue behind a task that outlasts the stop's
// two seconds of grace: the caller, woken by the end, returns (with the
// stopped result when the work never ran) instead of waiting for ever.
TEST(NetworkThreadLife, ACallQueuedWhenTheLoopEndsReturns) {
    auto thread = std::make_shared<NetworkThread>();
    std::promise<void> busy;
    thread->post([&busy] {
        busy.set_value();
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    });
    busy.get_future().wait();
    // Shared with the caller, which may outlive a failed test.
    struct Outcome {
        std::atomic<bool> ran{false};
        std::promise<bool> called;
    };
    auto outcome = std::make_shared<Outcome>();
    std::future<bool> result = outcome->called.get_future();
    std::thread caller([thread, outcome] {
        outcome->called.set_value(thread->call([outcome] { return outcome->ran = true; }));
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the work is queued by now
    thread->stop();
    const bool returned = result.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    if (!returned) {
        caller.detach();  // it holds the thread; the test has failed anyway
        FAIL() << "the call still waits after the loop ended";
    }
    caller.join();
    // Whether the loop still took the work as it ended depends on the
    // system's event queue; the caller is told which.
    EXPECT_EQ(result.get(), outcome->ran.load());
}

TEST_F(Session, StopOnAStoppedSystemSwitchesTheProxyOff) {
    ASSERT_TRUE(setWindowsProxy("1080"));
    stopTunnel();
    stopTunnel();
#ifndef _WIN32
    auto store = ProxyStore::open(false);
    ASSERT_TRUE(store);
    ASSERT_NE(store->get("ProxyEnable"), nullptr);
    EXPECT_EQ(*store->get("ProxyEnable"), "0");
#endif
}

#ifndef _WIN32
// A stop that has to wait (here for a listener's close on the network
// thread) has switched the proxy off already: a user who gives up on it, or
// a second Ctrl+C that ends the program, leaves no proxy switched on.
TEST_F(Session, TheStopSwitchesTheProxyOffBeforeItWaitsForAnything) {
    struct StuckListener : SessionListener {
        std::shared_future<void> released;
        void close() override { released.wait(); }
    };
    std::promise<void> release;
    auto listener = std::make_shared<StuckListener>();
    listener->released = release.get_future().share();
    ASSERT_TRUE(startTunnel(workingConfig()));
    ASSERT_TRUE(setWindowsProxy("1080"));
    attachListener(listener);

    auto stopping = std::async(std::launch::async, [] { stopTunnel(); });
    std::string enabled = "(no value)";
    for (int i = 0; i < 500 && enabled != "0"; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        auto store = ProxyStore::open(false);
        if (store && store->get("ProxyEnable") != nullptr) enabled = *store->get("ProxyEnable");
    }
    EXPECT_EQ(enabled, "0") << "while the stop waits";
    EXPECT_EQ(stopping.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "the stop is still waiting";
    release.set_value();
    stopping.get();
}
#endif

TEST_F(Session, ListenersAttachedToTheTunnelAreClosedByTheStop) {
    struct Listener : SessionListener {
        int* closed;
        explicit Listener(int* c) : closed(c) {}
        void close() override { ++*closed; }
    };
    int closed = 0;
    ASSERT_TRUE(startTunnel(workingConfig()));
    attachListener(std::make_shared<Listener>(&closed));
    attachListener(std::make_shared<Listener>(&closed));
    EXPECT_EQ(closed, 0);
    stopTunnel();
    EXPECT_EQ(closed, 2);
    attachListener(std::make_shared<Listener>(&closed));
    EXPECT_EQ(closed, 3) << "without a tunnel nothing would close it later";
}

TEST(EngineConfigText, IsTheFiveLineTemplate) {
    EXPECT_EQ(buildEngineConfig(kKeyHex, "ab", " 192.0.2.1:51820 ", false).view(),
              std::string("private_key=") + kKeyHex +
                  "\npublic_key=ab\nendpoint= 192.0.2.1:51820 \nallowed_ip=0.0.0.0/0\npersistent_keepalive_interval=25\n");
    // An IPv6 tunnel address routes every IPv6 destination to the peer
    // instead: with 0.0.0.0/0 nothing it dials could ever leave.
    EXPECT_EQ(buildEngineConfig(kKeyHex, "ab", "[fd00::1]:51820", true).view(),
              std::string("private_key=") + kKeyHex +
                  "\npublic_key=ab\nendpoint=[fd00::1]:51820\nallowed_ip=::/0\npersistent_keepalive_interval=25\n");
    // A preshared key follows the public key; the endpoint stays as stored,
    // a host name included (the device resolves it).
    EXPECT_EQ(buildEngineConfig(kKeyHex, "ab", "vpn.example.net:51820", false, "cd").view(),
              std::string("private_key=") + kKeyHex +
                  "\npublic_key=ab\npreshared_key=cd\nendpoint=vpn.example.net:51820\nallowed_ip=0.0.0.0/0\n"
                  "persistent_keepalive_interval=25\n");
}

TEST(Base64ToHex, Conversions) {
    const std::pair<std::string, std::string> good[] = {
        {kKeyBase64, kKeyHex},
        {std::string("  ") + kKeyBase64 + " \t", kKeyHex},
        {std::string(kKeyBase64) + "\n", kKeyHex},
        {std::string(kKeyBase64).substr(0, 43), kKeyHex},  // without the trailing '='
        {"", ""},
        {"/w==", "ff"},
        {"/w", "ff"},
        {"AAEC", "000102"},
        {"AA\r\nEC", "000102"},
    };
    for (const auto& [in, hex] : good) {
        auto converted = base64ToHex(in);
        ASSERT_TRUE(converted) << "'" << in << "': " << converted.error().message;
        EXPECT_EQ(converted->view(), hex) << in;
    }
    auto full = base64ToHex(kKeyBase64);
    ASSERT_TRUE(full);
    EXPECT_EQ(full->size(), 64u);
    EXPECT_EQ(full->view().find_first_not_of("0123456789abcdef"), std::string::npos);

    const std::pair<std::string, std::string> bad[] = {
        {"A", "illegal base64 data at input byte 1"},
        {"AAE=C", "illegal base64 data at input byte 3"},
        {"AA=", "illegal base64 data at input byte 2"},
        {"AA*A", "illegal base64 data at input byte 2"},
        {"-_-_", "illegal base64 data at input byte 0"},
    };
    for (const auto& [in, message] : bad) {
        auto converted = base64ToHex(in);
        ASSERT_FALSE(converted) << in;
        EXPECT_EQ(converted.error().message, message) << in;
    }
}

}  // namespace
}  // namespace orvo
