// connectSSH, the host key store and newSSHSession against the bed's sshd,
// through our tunnel.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <cstdio>
#include <future>

#include "netstack/tunnel_network.h"
#include "shell/bad_ssh_server.h"
#include "shell/shell_bed_support.h"
#include "tunnel/network_thread.h"

namespace orvo {
namespace {

using namespace std::chrono_literals;
using test::ShellBed;

TEST(ShellNoClient, NewSessionWithoutAClientIsNotConnected) {
    auto session = newSSHSession();
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().message, "not connected");
}

TEST_F(ShellBed, LoginRunsACommandAndRecordsTheHostKey) {
    ASSERT_FALSE(std::filesystem::exists(store_));
    auto logged = login(sshConfig());
    ASSERT_TRUE(logged) << logged.error().message;
    auto output = test::runRemote("echo orvo-$((6*7)); id -un");
    ASSERT_TRUE(output) << output.error().message;
    EXPECT_EQ(*output, "orvo-42\n" + bed_.text("ssh_user") + "\n");
    // First contact: the presented key is recorded under the server address.
    EXPECT_EQ(test::readText(store_), site() + " " + bed_.text("ssh_host_key") + "\n");
#ifndef _WIN32
    EXPECT_EQ(std::filesystem::status(store_).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
#endif
    // An equal entry is accepted and the file stays as it is.
    const auto before = test::readText(store_);
    auto again = login(sshConfig());
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(test::readText(store_), before);
}

TEST_F(ShellBed, AWrongPasswordGivesTheLibrarysAuthenticationError) {
    const std::shared_ptr<SshClient> before = sshClient();
    auto logged = connectSSH(bed_.text("ssh_user"), SecretString("not-the-password"), sshConfig());
    ASSERT_FALSE(logged);
    EXPECT_EQ(logged.error().message.rfind("Access denied for 'password'.", 0), 0u) << logged.error().message;
    EXPECT_EQ(sshClient(), before) << "a failed login leaves sshClient as it was";
}

TEST_F(ShellBed, AnEmptyPortGivesTheDialError) {
    // The text the tunnel network itself gives for that address.
    const std::string address = site() + ":";
    auto direct = asio::co_spawn(tunnelThread()->context(), [address]() -> asio::awaitable<std::string> {
        auto dialed = co_await currentNetwork()->dial(address);
        co_return dialed ? std::string("dialled") : dialed.error().message;
    }, asio::use_future).get();
    ASSERT_NE(direct, "dialled");
    Config config = sshConfig();
    config.ServerPort = "";
    auto logged = login(config);
    ASSERT_FALSE(logged);
    EXPECT_EQ(logged.error().message, direct);
}

TEST_F(ShellBed, AChangedHostKeyIsRefusedAndTheStoreIsUnchanged) {
    ASSERT_FALSE(bedScript().empty()) << "ORVO_BED_SCRIPT is not set";
    ASSERT_TRUE(login(sshConfig()));
    const std::string recorded = test::readText(store_);
    ASSERT_EQ(recorded, site() + " " + bed_.text("ssh_host_key") + "\n");

    ASSERT_EQ(std::system(("bash " + bedScript() + " sshd-rekey " + bed_.dir + " 2>/dev/null").c_str()), 0);
    auto logged = login(sshConfig());
    ASSERT_FALSE(logged);
    EXPECT_EQ(logged.error().message, "host key of " + site() + " has changed");
    EXPECT_EQ(test::readText(store_), recorded);

    // The new key is another server's as far as a fresh store goes.
    test::TemporaryFolder other;
    setHostKeyStorePath(other.path() + "/known_hosts");
    auto fresh = login(sshConfig());
    ASSERT_TRUE(fresh) << fresh.error().message;
    EXPECT_NE(test::readText(other.path() + "/known_hosts"), recorded);
}

TEST_F(ShellBed, ASecondLoginAfterReconnectingReplacesTheClient) {
    ASSERT_TRUE(login(sshConfig()));
    std::shared_ptr<SshClient> first = sshClient();
    ASSERT_NE(first, nullptr);
    auto session = newSSHSession();
    ASSERT_TRUE(session) << session.error().message;

    // Disconnect and connect again: the first client's connection is gone.
    stopTunnel();
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(startTunnel(sshConfig()));
    auto logged = login(sshConfig());
    ASSERT_TRUE(logged) << logged.error().message;
    EXPECT_NE(sshClient(), first);
    auto output = test::runRemote("echo second");
    ASSERT_TRUE(output) << output.error().message;
    EXPECT_EQ(*output, "second\n");

    // The old session still holds the old client; both go without harm.
    first.reset();
    session->reset();
}

}  // namespace
}  // namespace orvo

namespace orvo {
namespace {

using test::startBadServer;

struct BadServer {
    const char* mode;
    int port;
    std::chrono::seconds closesWithin;  // the server's own end of the connection
};

TEST_F(ShellBed, BadServersGiveAnErrorAndNoHangPastTheConnectionsEnd) {
    const BadServer servers[] = {{"garbage", 2201, std::chrono::seconds(3)},
                                 {"close-mid-handshake", 2202, std::chrono::seconds(1)}};
    for (const BadServer& server : servers) {
        SCOPED_TRACE(server.mode);
        ASSERT_TRUE(startBadServer(bed_, server.port, server.mode));
        const auto start = std::chrono::steady_clock::now();
        auto logged = std::async(std::launch::async, [&] { return login(sshConfig(std::to_string(server.port))); });
        ASSERT_EQ(logged.wait_for(server.closesWithin + std::chrono::seconds(5)), std::future_status::ready)
            << "the login still waits after the server closed";
        auto result = logged.get();
        ASSERT_FALSE(result);
        EXPECT_FALSE(result.error().message.empty());
        std::printf("%s: \"%s\" after %.2f s\n", server.mode, result.error().message.c_str(),
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        EXPECT_FALSE(std::filesystem::exists(store_)) << "no host key was recorded";
    }
}

}  // namespace
}  // namespace orvo

namespace orvo {
namespace {

// A server that sends its banner and then never answers again.
class SilentServer : public ShellBed {
protected:
    std::future<Status> loginTo(int port) {
        // It outlives every wait below, so that its own end ends nothing.
        EXPECT_TRUE(startBadServer(bed_, port, "silent", std::chrono::seconds(150)));
        start_ = std::chrono::steady_clock::now();
        return std::async(std::launch::async, [this, port] { return login(sshConfig(std::to_string(port))); });
    }
    // The login's result; a login that still waits after limit is a failure,
    // and the tunnel stop then ends it.
    Status resultWithin(std::future<Status>& logged, std::chrono::seconds limit) {
        if (logged.wait_for(limit) != std::future_status::ready) {
            ADD_FAILURE() << "the login still waits after " << limit.count() << " s";
            stopTunnel();
        }
        Status result = logged.get();
        std::printf("\"%s\" after %.2f s\n", result ? "success" : result.error().message.c_str(),
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count());
        return result;
    }
    std::chrono::steady_clock::time_point start_;
};

TEST_F(SilentServer, TheLoginEndsAtItsDeadlineWithATimeout) {
    auto logged = loginTo(2203);
    // The deadline is 30 s.
    Status result = resultWithin(logged, std::chrono::seconds(60));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "Timeout connecting to " + site());
    EXPECT_FALSE(std::filesystem::exists(store_)) << "no host key was recorded";
}

TEST_F(SilentServer, StoppingTheTunnelEndsTheLoginAtOnce) {
    auto logged = loginTo(2204);
    // Until the server holds the connection and the handshake waits.
    const std::string established = "ip netns exec " + bed_.text("namespace") + " ss -Htn state established '( sport = :2204 )' | grep -q .";
    for (int i = 0; i < 200 && std::system(established.c_str()) != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(logged.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    stopTunnel();
    Status result = resultWithin(logged, std::chrono::seconds(10));
    EXPECT_FALSE(result);
}

}  // namespace
}  // namespace orvo
