// The remote-desktop forward through the real tunnel to the bed's echo and
// HTTP servers.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "access/access_bed.h"
#include "access/local_client.h"
#include "access/rdp_forward.h"
#include "access/stdout_tap.h"

namespace orvo {
namespace {

using namespace std::chrono_literals;
using test::bytesOf;
using test::LocalClient;

// The local port the forward listens on: it appears in the start-up line and every client here
// connects to it.
constexpr std::uint16_t kPort = 13389;

class RdpBed : public test::AccessBed {
protected:
    void startForward(const std::string& ip, const std::string& port) {
        auto started = startRDPForward(ip, port);
        ASSERT_TRUE(started) << started.error().message;
    }
};

TEST_F(RdpBed, StartUpLine) {
    startTheTunnel();
    test::StdoutTap tap;
    startForward("10.0.0.5", "3389");
    EXPECT_TRUE(tap.has("RDP forward running on 127.0.0.1:13389 \xE2\x86\x92 10.0.0.5:3389\n")) << tap.text();
}

TEST_F(RdpBed, TwoClientsAtOnceEachGetTheirOwnConnection) {
    startTheTunnel();
    startForward(site(), std::to_string(echoPort()));
    test::StdoutTap tap;
    LocalClient first, second;
    ASSERT_TRUE(first.connect(kPort));
    ASSERT_TRUE(second.connect(kPort));
    // Waits up to 5 s, 10 ms apart, until both connections have been dialed through, so the sends
    // below go to relays already connected.
    for (int i = 0; i < 500 && tap.count("RDP connected!\n") < 2; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(first.send(bytesOf("first client")));
    ASSERT_TRUE(second.send(bytesOf("second client, longer")));
    // The second client is read first, and each gets back only its own bytes, so the two relays
    // keep their streams apart.
    EXPECT_EQ(second.read(21, 10s).bytes, bytesOf("second client, longer"));
    EXPECT_EQ(first.read(12, 10s).bytes, bytesOf("first client"));
    ASSERT_TRUE(first.send(bytesOf("again")));
    EXPECT_EQ(first.read(5, 10s).bytes, bytesOf("again"));
    // Each client produces one dial line and one connected line.
    EXPECT_EQ(tap.count("RDP connection incoming, connecting to: " + echoTarget() + "\n"), 2u) << tap.text();
    EXPECT_EQ(tap.count("RDP connected!\n"), 2u);
}

TEST_F(RdpBed, ForwardsHttp) {
    startTheTunnel();
    startForward(site(), std::to_string(httpPort()));
    LocalClient client;
    ASSERT_TRUE(client.connect(kPort));
    // An HTTP/1.0 request without keep-alive, so the server closes the connection after its
    // response.
    ASSERT_TRUE(client.send(bytesOf("GET " + bed_.text("http_index_path") + " HTTP/1.0\r\n\r\n")));
    auto response = client.readToEnd(10s);
    EXPECT_TRUE(response.closed) << "the server ends the response, the forward closes the client";
    const std::string text(response.bytes.begin(), response.bytes.end());
    // rfind from position 0 checks that the response starts with the status line.
    EXPECT_EQ(text.rfind("HTTP/1.0 200", 0), 0u) << text;
    EXPECT_NE(text.find(bed_.text("http_index_body")), std::string::npos);
}

TEST_F(RdpBed, AnEmptyServerPortStartsAndEveryDialFails) {
    startTheTunnel();
    test::StdoutTap tap;
    // An empty port is accepted at start; the failure only shows when a client connects.
    startForward(site(), "");
    EXPECT_TRUE(tap.has("RDP forward running on 127.0.0.1:13389 \xE2\x86\x92 " + site() + ":\n")) << tap.text();
    // Two attempts show that a failed dial leaves the listener accepting.
    for (int attempt = 0; attempt < 2; ++attempt) {
        LocalClient client;
        ASSERT_TRUE(client.connect(kPort)) << "the listener keeps accepting";
        auto got = client.read(1, 10s);
        // The client is closed without receiving a single byte.
        EXPECT_TRUE(got.closed);
        EXPECT_TRUE(got.bytes.empty());
    }
    EXPECT_EQ(tap.count("RDP connection incoming, connecting to: " + site() + ":\n"), 2u) << tap.text();
    EXPECT_EQ(tap.count("RDP dial error: "), 2u) << tap.text();
    EXPECT_EQ(tap.count("RDP connected!"), 0u);
}

TEST_F(RdpBed, ADialWhereNothingAnswersFailsAfterTenSeconds) {
    startTheTunnel();
    // silentAddress is on the site's subnet but nothing answers there, so the dial runs until its
    // timeout.
    startForward(silentAddress(), "3389");
    test::StdoutTap tap;
    LocalClient client;
    ASSERT_TRUE(client.connect(kPort));
    const auto start = std::chrono::steady_clock::now();
    auto got = client.read(1, 20s);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(got.closed);
    // The window from 9.9 s to 12 s pins the dial timeout near ten seconds; the read's own 20 s
    // limit is well beyond it.
    EXPECT_GE(waited, 9900ms);
    EXPECT_LT(waited, 12s);
    EXPECT_TRUE(tap.has("RDP dial error: dial tcp " + silentAddress() + ":3389: i/o timeout\n")) << tap.text();
}

TEST_F(RdpBed, StopFreesThePortAndTheNextStartOpensItAgain) {
    startTheTunnel();
    startForward(site(), std::to_string(echoPort()));
    auto twice = startRDPForward(site(), std::to_string(echoPort()));
    ASSERT_FALSE(twice) << "the port is taken while the first forward runs";
    EXPECT_EQ(twice.error().message.rfind("listen tcp 127.0.0.1:13389: ", 0), 0u) << twice.error().message;
    stopTunnel();
    {
        asio::io_context io;
        std::error_code ec;
        asio::ip::tcp::acceptor probe(io);
        probe.open(asio::ip::tcp::v4());
        // As the next listener does: connections the forward closed may
        // linger in TIME_WAIT on the port.
        probe.set_option(asio::socket_base::reuse_address(true));
        probe.bind({asio::ip::make_address("127.0.0.1"), kPort}, ec);
        // The bind fails if anything still holds the port after the stop.
        EXPECT_FALSE(ec) << "13389 is free after the stop: " << ec.message();
    }
    // Waits 50 ms before starting again, as TearDown does between tests, so the first handshake of
    // the new start is not lost.
    std::this_thread::sleep_for(50ms);
    startTheTunnel();
    startForward(site(), std::to_string(echoPort()));
    LocalClient client;
    ASSERT_TRUE(client.connect(kPort));
    ASSERT_TRUE(client.send(bytesOf("after a restart")));
    EXPECT_EQ(client.read(15, 10s).bytes, bytesOf("after a restart"));
}

TEST_F(RdpBed, TheModeFailsWithRdpErrorWhenThePortIsTaken) {
    startTheTunnel();
    asio::io_context io;
    // This acceptor holds 13389 for the whole test, so the mode's forward cannot listen there.
    asio::ip::tcp::acceptor other(io, {asio::ip::make_address("127.0.0.1"), kPort});
    Config config = bed_.clientConfig(std::to_string(echoPort()));
    auto result = runRemoteDesktopMode(config);
    ASSERT_FALSE(result);
    // The mode puts "RDP Error: " in front of the forward's listen error.
    EXPECT_EQ(result.error().message.rfind("RDP Error: listen tcp 127.0.0.1:13389: ", 0), 0u) << result.error().message;
}

// The client outlives the Disconnect, as a remote-desktop client does; it
// holds nothing of ours, so the port is closed with the forward.
TEST_F(RdpBed, TheModeStartsTheClientFromTheSearchPathAndTheClientKeepsNoPortOpen) {
    // A stand-in mstsc.exe that records its arguments and stays.
    const std::string dir = bed_.dir + "/stand-in-path";
    // The recording script writes its arguments and its own process id to these two files.
    const std::string record = dir + "/mstsc-args";
    const std::string pidFile = dir + "/mstsc-pid";
    // Starts from an empty folder, so no record from an earlier run is read.
    ASSERT_EQ(std::system(("rm -rf " + dir + " && mkdir -p " + dir).c_str()), 0);
    {
        std::ofstream script(dir + "/mstsc.exe");
        // The script records its pid and its arguments, then execs sleep 30, so the same process
        // stays alive past the stop.
        script << "#!/bin/sh\necho $$ > " << pidFile << "\necho \"$@\" > " << record << "\nexec sleep 30\n";
    }
    ASSERT_EQ(std::system(("chmod +x " + dir + "/mstsc.exe").c_str()), 0);
    // getenv may return null, so an unset PATH is treated as empty.
    const std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (dir + ":" + oldPath).c_str(), 1);
    startTheTunnel();
    auto result = runRemoteDesktopMode(bed_.clientConfig(std::to_string(echoPort())));
    ::setenv("PATH", oldPath.c_str(), 1);
    ASSERT_TRUE(result) << result.error().message;
    std::string args;
    // Polls up to 200 times, 20 ms apart (about four seconds), until the script has written its
    // arguments.
    for (int i = 0; i < 200 && args.empty(); ++i) {
        std::this_thread::sleep_for(20ms);
        std::ifstream in(record);
        std::getline(in, args);
    }
    EXPECT_EQ(args, "/v:127.0.0.1:13389");

    stopTunnel();
    LocalClient late;
    // The stop closes the forward even though the started client is still running.
    EXPECT_FALSE(late.connect(kPort)) << "13389 no longer accepts once the forward is closed";
    std::ifstream pid(pidFile);
    int standIn = 0;
    // Kills the sleeping script by the pid it recorded, only if a positive pid was read.
    if (pid >> standIn && standIn > 0) ::kill(standIn, SIGKILL);
}

}  // namespace
}  // namespace orvo
