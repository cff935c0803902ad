// The tunnel session against the test bed's wireguard-go peer.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#ifndef _WIN32
#include <unistd.h>
#endif

#include "bed_config.h"
#include "tunnel_dial.h"
#include "netstack/tunnel_network.h"
#include "support/echo_transfer.h"
#include "support/tcp_state.h"
#include "tunnel/network_thread.h"
#include "tunnel/session.h"

namespace orvo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Waits (bounded) for a condition that another thread makes true.
template <typename F>
bool eventually(F condition, Clock::duration limit) {
    // The deadline is fixed once, and the condition is tested before the clock: a condition
    // already true returns at once, and one last test follows the sleep that crosses the deadline.
    const auto end = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// The std::system status, which is 0 when the shell command exits 0; callers compare it to 0.
int shell(const std::string& command) { return std::system(command.c_str()); }

// 100 MB each way through the current tunnel's echo service, every byte
// checked; prints the rate.
void echoHundredMegabytes(const std::string& target, const std::string& siteNamespace, const char* label,
                          Clock::duration dialLimit, Clock::duration transferLimit) {
    auto connection = dialThroughTunnel(target, dialLimit);
    ASSERT_TRUE(connection) << connection.error().message;
    auto transfer = std::make_shared<test::EchoTransfer>();
    // 100ull << 20 is 104857600 bytes, the "100 MB" the rate line divides by.
    transfer->total = 100ull << 20;
    // The transfer is started on the tunnel thread, and every later read of its fields goes
    // through call() as well, so it is only touched there.
    tunnelThread()->call([&] { test::startEchoTransfer(tunnelThread()->context().get_executor(), *connection, transfer); });
    // done() is polled through call() every 20 ms until transferLimit; on timeout both sides' TCP
    // state is printed before failing.
    if (!eventually([&] { return tunnelThread()->call([&] { return transfer->done(); }); }, transferLimit)) {
        // Which side stands still, and on what: our connection and the site's.
        const std::string ours = tunnelThread()->call([&] {
            return "sent " + std::to_string(transfer->sent) + " B, received " + std::to_string(transfer->received) +
                   " B\n" + test::describeTcpConnections();
        });
        std::printf("%s", ours.c_str());
        std::fflush(stdout);
        // The site's view, from ss inside the site's network namespace; its exit status is not
        // checked.
        shell("ip netns exec " + siteNamespace + " ss -tinmoe state established 2>&1");
        (*connection)->abort();
        FAIL() << "the transfer was not done in " << std::chrono::duration<double>(transferLimit).count() << " s";
    }
    tunnelThread()->call([&] {
        EXPECT_EQ(transfer->writerError, "");
        EXPECT_EQ(transfer->readerError, "");
        EXPECT_EQ(transfer->received, transfer->total);
        // The rate divides the 100 MB by the measured seconds, so it is per direction.
        std::printf("100 MB each way %s: %.2f s, %.1f MB/s each way\n", label, transfer->seconds(), 100 / transfer->seconds());
        (*connection)->close();
    });
}

// Each test loads the shared bed named by ORVO_BED_DIR; SetUp fails the test when there is none.
class SessionBed : public testing::Test {
protected:
    void SetUp() override {
        auto bed = test::loadBed();
        ASSERT_TRUE(bed) << "no test bed: ORVO_BED_DIR must name a bed that bed.sh has set up";
        bed_ = *bed;
    }
    // TearDown runs even after a failed assertion, so the tunnel is stopped before the next test
    // starts one.
    void TearDown() override {
        stopTunnel();
        // The peer takes one handshake per 20 ms from us; the next test's
        // start should not lose its first one to that.
        std::this_thread::sleep_for(50ms);
    }
    std::string site() const { return bed_.text("site_tunnel_ip"); }
    std::string echoTarget() const { return site() + ":" + bed_.text("echo_port"); }
    test::Bed bed_;
};

TEST_F(SessionBed, StartDialEchoStop) {
    const auto start = Clock::now();
    ASSERT_TRUE(startTunnel(bed_.clientConfig())) << "start";
    auto echoed = echoThroughTunnel(echoTarget(), "hello through the tunnel");
    // Measured from before startTunnel, so the time includes the start, the handshake, the dial
    // and the echo.
    const auto firstByte = Clock::now() - start;
    ASSERT_TRUE(echoed) << echoed.error().message;
    EXPECT_EQ(*echoed, "hello through the tunnel");
    std::printf("startTunnel to first echoed byte: %.1f ms\n", std::chrono::duration<double, std::milli>(firstByte).count());
    stopTunnel();
    // After a stop no tunnel thread or network remains; a later start builds both anew.
    EXPECT_EQ(tunnelThread(), nullptr);
    EXPECT_EQ(currentNetwork(), nullptr);
}

TEST_F(SessionBed, OneHundredMegabytesEachWayVerified) {
    ASSERT_TRUE(startTunnel(bed_.clientConfig()));
    // 10 s to dial, then 180 s for the whole transfer both ways.
    echoHundredMegabytes(echoTarget(), bed_.text("namespace"), "through the tunnel", 10s, 180s);
}

TEST_F(SessionBed, StopFailsOpenConnectionsAndFreesListenerPorts) {
    ASSERT_TRUE(startTunnel(bed_.clientConfig()));
    auto connection = dialThroughTunnel(echoTarget());
    ASSERT_TRUE(connection) << connection.error().message;

    // A read that waits for data that never comes, and a local listener.
    auto readResult = std::make_shared<std::optional<Result<std::size_t>>>();
    // A session listener bound to port 0 on loopback, so the kernel picks a free port; the stop is
    // expected to call close() on it.
    struct Acceptor : SessionListener {
        asio::ip::tcp::acceptor acceptor;
        explicit Acceptor(asio::io_context& io) : acceptor(io, {asio::ip::make_address("127.0.0.1"), 0}) {}
        void close() override { acceptor.close(); }
    };
    std::uint16_t port = 0;
    // The acceptor and the read are created on the tunnel thread, since both use its context.
    tunnelThread()->call([&] {
        auto listener = std::make_shared<Acceptor>(tunnelThread()->context());
        port = listener->acceptor.local_endpoint().port();
        attachListener(listener);
        asio::co_spawn(tunnelThread()->context(), [c = *connection, readResult]() -> asio::awaitable<void> {
            std::uint8_t byte[1];
            readResult->emplace(co_await c->readSome(byte));
        }, asio::detached);
    });
    ASSERT_NE(port, 0);

    stopTunnel();
    // The read's result is already set when stopTunnel returns; a read left pending would leave it
    // empty.
    ASSERT_TRUE(readResult->has_value()) << "the pending read ends with the stop";
    // The pending read ends with an error, not with a byte count.
    EXPECT_FALSE(**readResult);
    asio::io_context io;
    std::error_code ec;
    asio::ip::tcp::acceptor again(io);
    again.open(asio::ip::tcp::v4());
    // The error code is kept rather than thrown: a bind that fails shows the listener still holds
    // the port.
    again.bind({asio::ip::make_address("127.0.0.1"), port}, ec);
    EXPECT_FALSE(ec) << "port " << port << " is free again: " << ec.message();

    // wireguard-go takes one initiation per peer every 20 ms (and only with a
    // newer timestamp); a person's next Connect is never that quick.
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(startTunnel(bed_.clientConfig())) << "the next start works";
    auto echoed = echoThroughTunnel(echoTarget(), "again");
    ASSERT_TRUE(echoed) << echoed.error().message;
    EXPECT_EQ(*echoed, "again");
}

// The connections the site holds from our tunnel address, by the site's own
// kernel.
int siteConnectionsFromUs(const test::Bed& bed) {
    // The shell test exits 0 only when the site's kernel counts at least one established
    // connection to our tunnel address, so this yields 1 or 0, never a larger count.
    const std::string command = "test $(ip netns exec " + bed.text("namespace") +
                                " ss -Htn state established dst " + bed.text("client_tunnel_ip") +
                                " | wc -l) -gt 0";
    return shell(command) == 0 ? 1 : 0;
}

TEST_F(SessionBed, AStopResetsTheConnectionsSoTheSiteClosesItsEnds) {
    ASSERT_TRUE(startTunnel(bed_.clientConfig()));
    auto connection = dialThroughTunnel(echoTarget());
    ASSERT_TRUE(connection) << connection.error().message;
    // The site needs a moment to see the dialed connection; up to 5 s are allowed.
    ASSERT_TRUE(eventually([&] { return siteConnectionsFromUs(bed_) == 1; }, 5s)) << "the site sees the connection";
    stopTunnel();
    // Without a reset the site's end stays open: nothing more arrives, and
    // an echo service sends nothing that could find out.
    EXPECT_TRUE(eventually([&] { return siteConnectionsFromUs(bed_) == 0; }, 2s))
        << "the site still holds the connection after the stop";
}

TEST_F(SessionBed, ADialWhereNothingAnswersEndsAtItsDeadline) {
    ASSERT_TRUE(startTunnel(bed_.clientConfig()));
    ASSERT_TRUE(echoThroughTunnel(echoTarget(), "up"));  // the handshake is done
    // An address in the tunnel where nothing answers the dial.
    const std::string silent = "10.77.0.99:7";
    const auto start = Clock::now();
    auto dialed = dialThroughTunnel(silent, 1s);
    ASSERT_FALSE(dialed);
    EXPECT_EQ(dialed.error().message, "dial tcp " + silent + ": i/o timeout");
    // 100 ms of slack under the 1 s limit for clock granularity.
    EXPECT_GE(Clock::now() - start, 900ms);
}

TEST_F(SessionBed, TheProbeReachesTheServerAboutASecondAfterTheStart) {
    // A one-shot listener on the site that notes when it is reached.
    const std::string mark = bed_.dir + "/probe-time";
    // A mark left by an earlier run would end the wait at once.
    std::remove(mark.c_str());
    // Run in the background by the trailing &, so the shell returns 0 once launched; timeout 15
    // ends the listener if nothing connects, and the accept writes Python's wall-clock time.time()
    // to the mark file.
    const std::string listener = "ip netns exec " + bed_.text("namespace") +
                                 " timeout 15 /usr/bin/python3 -c 'import socket,time,sys; s=socket.socket(); "
                                 "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); s.bind((\"" + site() +
                                 "\", 7777)); s.listen(); c,_=s.accept(); open(sys.argv[1],\"w\").write(repr(time.time()))' " +
                                 mark + " &";
    ASSERT_EQ(shell(listener), 0);
    // Gives the listener time to bind before the probe can arrive.
    std::this_thread::sleep_for(300ms);
    // Wall-clock seconds since the epoch, the same scale as time.time(), so the two times can be
    // subtracted.
    const double started = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    // ServerPort 7777 is the listener's port on the site address.
    ASSERT_TRUE(startTunnel(bed_.clientConfig("7777")));
    // The file exists before the time is written into it, so the wait is for a non-empty file.
    ASSERT_TRUE(eventually([&] { return std::ifstream(mark).good() && std::ifstream(mark).peek() != EOF; }, 10s));
    double reached = 0;
    std::ifstream(mark) >> reached;
    const double delay = reached - started;
    std::printf("probe reached the server %.3f s after the start\n", delay);
    // With the start at 10.00 s and the mark at 11.02 s the delay is 1.02 s: it passes the 0.95 s
    // floor and the 8 s ceiling.
    EXPECT_GE(delay, 0.95) << "the probe waits a second";
    EXPECT_LT(delay, 8.0);
}

TEST_F(SessionBed, AnIpv6TunnelAddressCarriesTraffic) {
    Config config = bed_.clientConfig();
    config.TunnelIP = bed_.text("client_tunnel_ip6");
    config.ServerIP = bed_.text("site_tunnel_ip6");
    auto started = startTunnel(config);
    ASSERT_TRUE(started) << started.error().message;
    // A v6 address needs brackets before the port, as in "[fd00::1]:7".
    const std::string target = "[" + bed_.text("site_tunnel_ip6") + "]:" + bed_.text("echo_port");
    auto echoed = echoThroughTunnel(target, "hello over IPv6");
    ASSERT_TRUE(echoed) << echoed.error().message;
    EXPECT_EQ(*echoed, "hello over IPv6");
}

// A bed of the test's own, for faults that would disturb the shared one.
class SessionFaults : public testing::Test {
protected:
    // A fresh bed per test, made and torn down with the bed script, which needs root; on Windows
    // each test is skipped.
    void SetUp() override {
#ifdef _WIN32
        GTEST_SKIP() << "these beds are made and broken by the native build; the Windows tier runs only the shared bed";
#else
        const char* script = std::getenv("ORVO_BED_SCRIPT");
        ASSERT_NE(script, nullptr) << "ORVO_BED_SCRIPT must name the bed script";
        ASSERT_EQ(::geteuid(), 0) << "a bed of the test's own needs root";
        script_ = script;
#endif
        // The bed lives next to the shared one, in ORVO_BED_DIR with "-faults" appended, or in
        // "/tmp-faults" without it.
        dir_ = std::string(std::getenv("ORVO_BED_DIR") ? std::getenv("ORVO_BED_DIR") : "/tmp") + "-faults";
        ASSERT_TRUE(freshBed());
    }
    void TearDown() override {
        stopTunnel();
        // script_ is empty on Windows, where no bed was made.
        if (!script_.empty()) shell("BED_PRINT_JSON=0 bash " + script_ + " down " + dir_ + " >/dev/null 2>&1");
    }
    // Makes a fresh bed with the script and reloads its bed.json into bed_; false if either step
    // fails.
    bool freshBed() {
        if (shell("BED_PRINT_JSON=0 bash " + script_ + " fresh " + dir_ + " >/dev/null 2>&1") != 0) return false;
        auto bed = test::loadBed(dir_);
        if (!bed) return false;
        bed_ = *bed;
        return true;
    }
    std::string echoTarget() const { return bed_.text("site_tunnel_ip") + ":" + bed_.text("echo_port"); }
    std::string script_, dir_;
    test::Bed bed_;
};

// A site peer that requires a preshared key refuses every handshake without
// it, and takes ours with it.
TEST_F(SessionFaults, APeerWithAPresharedKeyTakesOnlyHandshakesThatCarryIt) {
    const std::string pskFile = dir_ + "/site-client.psk";
    // umask 077 keeps the key file readable by its owner only.
    ASSERT_EQ(shell("umask 077 && wg genpsk > " + pskFile), 0);
    ASSERT_EQ(shell("ip netns exec " + bed_.text("namespace") + " wg set " + bed_.text("wg_interface") + " peer " +
                    bed_.text("client_public_key") + " preshared-key " + pskFile),
              0);
    std::string psk;
    std::getline(std::ifstream(pskFile), psk);
    // wg genpsk prints a 32-byte key in base64, 44 characters with its padding.
    ASSERT_EQ(psk.size(), 44u);

    ASSERT_TRUE(startTunnel(bed_.clientConfig()));
    // Without the key no handshake completes, so a 3 s echo limit is enough to see it refused.
    auto refused = echoThroughTunnel(echoTarget(), "no key", 3s);
    EXPECT_FALSE(refused) << "the site answered a handshake without its preshared key";
    stopTunnel();
    // The peer takes one initiation per 20 ms; the wait keeps the next start's first one from
    // being lost.
    std::this_thread::sleep_for(50ms);

    Config config = bed_.clientConfig();
    config.PresharedKey = psk;
    auto started = startTunnel(config);
    ASSERT_TRUE(started) << started.error().message;
    auto echoed = echoThroughTunnel(echoTarget(), "with the preshared key");
    ASSERT_TRUE(echoed) << echoed.error().message;
    EXPECT_EQ(*echoed, "with the preshared key");
}

TEST_F(SessionFaults, APeerThatDiesStallsTheTransferUntilTheStopAndARestartedPeerWorks) {
    ASSERT_TRUE(startTunnel(bed_.clientConfig()));
    auto connection = dialThroughTunnel(echoTarget());
    ASSERT_TRUE(connection) << connection.error().message;
    auto transfer = std::make_shared<test::EchoTransfer>();
    transfer->total = 100ull << 20;
    tunnelThread()->call([&] { test::startEchoTransfer(tunnelThread()->context().get_executor(), *connection, transfer); });
    std::this_thread::sleep_for(300ms);

    // SIGKILL to the site's wireguard-go, matched by a command line that ends with the bed's
    // interface name.
    ASSERT_EQ(shell("pkill -9 -f 'wireguard-go -f " + bed_.text("wg_interface") + "$'"), 0);
    std::this_thread::sleep_for(2s);
    EXPECT_FALSE(tunnelThread()->call([&] { return transfer->done(); })) << "nothing can arrive from a dead peer";

    const auto stopStarted = Clock::now();
    stopTunnel();
    // The stop must not wait for the dead peer; 5 s bounds it.
    EXPECT_LT(Clock::now() - stopStarted, 5s) << "the stop does not wait for the dead peer";
    EXPECT_EQ(tunnelThread(), nullptr);

    // The fresh bed's peer has new keys, and bed_ now holds them, so clientConfig() uses the new
    // ones.
    ASSERT_TRUE(freshBed()) << "a restarted peer (with new keys)";
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(startTunnel(bed_.clientConfig()));
    auto echoed = echoThroughTunnel(echoTarget(), "back again");
    ASSERT_TRUE(echoed) << echoed.error().message;
    EXPECT_EQ(*echoed, "back again");
}

TEST_F(SessionFaults, AConnectionRidesOutAMinuteWithoutThePeerAndCarriesDataAgain) {
    // The site's wireguard-go, by the pid that the bed recorded for it.
    std::string pid;
    // Each state line holds kind, group, value and command name; the site's wireguard-go line
    // carries the pid.
    std::ifstream state(dir_ + "/state");
    for (std::string line; std::getline(state, line);) {
        std::istringstream fields(line);
        std::string kind, group, value, comm;
        fields >> kind >> group >> value >> comm;
        if (kind == "pid" && group == "site" && comm == "wireguard-go") pid = value;
    }
    ASSERT_FALSE(pid.empty()) << "no wireguard-go pid in " << dir_ << "/state";

    ASSERT_TRUE(startTunnel(bed_.clientConfig()));
    auto connection = dialThroughTunnel(echoTarget());
    ASSERT_TRUE(connection) << connection.error().message;
    auto transfer = std::make_shared<test::EchoTransfer>();
    // 256 MiB, so data is still in flight when the minute-long outage starts and after it ends.
    transfer->total = 256ull << 20;
    tunnelThread()->call([&] { test::startEchoTransfer(tunnelThread()->context().get_executor(), *connection, transfer); });
    std::this_thread::sleep_for(500ms);
    const auto before = tunnelThread()->call([&] { return transfer->received; });

    // A minute in which the peer answers nothing (a roam, a Wi-Fi drop, a
    // restart of the server's WireGuard), with data in flight both ways.
    ASSERT_EQ(shell("kill -STOP " + pid), 0);
    const auto frozen = Clock::now();
    std::string failure;
    // Polled every 500 ms for up to 60 s, ending early at the first writer or reader error.
    while (Clock::now() - frozen < 60s && failure.empty()) {
        std::this_thread::sleep_for(500ms);
        failure = tunnelThread()->call([&] { return transfer->writerError + transfer->readerError; });
    }
    const double outage = std::chrono::duration<double>(Clock::now() - frozen).count();
    // The peer is resumed before the assertion, so a failure does not leave it frozen.
    ASSERT_EQ(shell("kill -CONT " + pid), 0);
    ASSERT_EQ(failure, "") << "the connection failed " << outage << " s into the outage";
    std::printf("%.1f MB echoed before the outage; the connection lived through %.1f s of it\n", before / 1e6, outage);

    const auto resumed = Clock::now();
    const auto received = tunnelThread()->call([&] { return transfer->received; });
    // Data counts as flowing again once received grows past the count taken when the peer came
    // back.
    ASSERT_TRUE(eventually([&] { return tunnelThread()->call([&] { return transfer->received > received; }); }, 60s))
        << "no data after the peer came back";
    std::printf("data flowed again %.1f s after the peer came back\n", std::chrono::duration<double>(Clock::now() - resumed).count());
    ASSERT_TRUE(eventually([&] { return tunnelThread()->call([&] { return transfer->done(); }); }, 150s));
    tunnelThread()->call([&] {
        EXPECT_EQ(transfer->writerError, "");
        EXPECT_EQ(transfer->readerError, "");
        EXPECT_EQ(transfer->received, transfer->total) << "every byte echoed and verified";
        (*connection)->close();
    });
}

TEST_F(SessionFaults, OneHundredMegabytesArriveVerifiedThroughFivePercentLoss) {
    // A seeded lossy relay in front of the peer; the client's endpoint is the relay.
    const std::string relay = bed_.dir + "/relay-address";
    // relay-up prints the relay's address, which the script writes to a file; the loss rate and
    // the seed are passed to it.
    ASSERT_EQ(shell("bash " + script_ + " relay-up " + dir_ + " --loss 0.05 --seed 7 > " + relay), 0);
    std::string endpoint;
    std::ifstream(relay) >> endpoint;
    ASSERT_FALSE(endpoint.empty());
    Config config = bed_.clientConfig();
    config.Endpoint = endpoint;
    ASSERT_TRUE(startTunnel(config));
    // More time than on the plain tunnel: 30 s to dial and 280 s for the transfer through the
    // loss.
    echoHundredMegabytes(echoTarget(), bed_.text("namespace"), "through 5% loss", 30s, 280s);
}

}  // namespace
}  // namespace orvo
