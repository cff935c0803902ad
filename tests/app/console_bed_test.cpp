// The console program against the bed as a user runs it: config.json in
// its folder, the mode's clients (curl through the proxy, a client on the
// forward port, an SSH login typed on standard input), and the ways out.
// Each run has a home folder of its own (bound over the user's home from
// the password database, in a mount namespace of its own), so that the
// host key store and the proxy switch's stand-in of the real user stay
// untouched.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include "access/access_bed.h"
#include "app/config.h"
#include "app/console_process.h"
#include "shell/bad_ssh_server.h"

namespace orvo {
namespace {

using namespace std::chrono_literals;
using test::ConsoleProcess;
using test::readText;

std::string passwdHome() {
    const passwd* entry = ::getpwuid(::getuid());
    return entry != nullptr && entry->pw_dir != nullptr ? entry->pw_dir : "";
}

// Whether a listener could open the port on 127.0.0.1 now.
bool portIsFree(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd, 1) == 0;
    ::close(fd);
    return free;
}

class ConsoleBed : public test::AccessBed {
protected:
    void SetUp() override {
        test::AccessBed::SetUp();
        ASSERT_FALSE(passwdHome().empty());
        std::filesystem::create_directories(home_.path());
        ::setenv("ORVO_PROXY_STORE", proxyStore().c_str(), 1);
    }

    std::unique_ptr<ConsoleProcess> start(const Config& config) {
        EXPECT_TRUE(saveConfig(config, cwd_.file("config.json")));
        return run({});
    }
    // The program with the arguments, on the config.json that is there.
    std::unique_ptr<ConsoleProcess> run(const std::vector<std::string>& arguments) {
        std::vector<std::string> command = {
            "/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
            "mount --bind \"$1\" \"$2\" && shift 2 && exec \"$@\"", "sh", home_.path(), passwdHome(), ORVO_TUNNEL_EXE};
        command.insert(command.end(), arguments.begin(), arguments.end());
        auto process = std::make_unique<ConsoleProcess>(command, cwd_.path(), output_.path());
        EXPECT_TRUE(process->started());
        return process;
    }
    Config mode(const std::string& name, const std::string& port = "7") const {
        Config config = bed_.clientConfig(port);
        config.Mode = name;
        return config;
    }
    std::string proxyStore() const { return output_.file("proxy-store"); }
    std::string indexPath() const { return bed_.text("http_index_path"); }

    // curl's standard output, or its exit status and error on failure.
    std::string curl(const std::string& options, const std::string& url) const {
        const std::string out = output_.file("curl.out"), err = output_.file("curl.err");
        const int status = std::system(("env -u ALL_PROXY -u all_proxy -u HTTP_PROXY -u http_proxy curl -sS "
                                        "--max-time 30 " + options + " " + url + " >" + out + " 2>" + err).c_str());
        if (status != 0) return "curl failed (" + std::to_string(status) + "): " + readText(err);
        return readText(out);
    }

    // Waits for the line, and says what the program printed if it is not there.
    void expectLine(ConsoleProcess& process, const std::string& line, std::chrono::milliseconds limit = 20s) {
        EXPECT_TRUE(process.waitForOutput(line + "\n", limit)) << "no line \"" << line << "\" in:\n"
                                                              << process.out() << "\nstderr:\n" << process.err();
    }

    test::TemporaryFolder cwd_{"orvo-console-cwd-"};
    test::TemporaryFolder home_{"orvo-console-home-"};
    test::TemporaryFolder output_{"orvo-console-out-"};
};

TEST_F(ConsoleBed, BrowserModeServesCurlThroughSocks4AndSocks5) {
    auto process = start(mode("browser"));
    expectLine(*process, "Status: Connected");
    EXPECT_NE(process->out().find("SOCKS5 Proxy runs on 127.0.0.1:1080\n"), std::string::npos);
    const std::string url = "http://" + site() + ":" + std::to_string(httpPort()) + indexPath();
    for (const char* option : {"--socks4", "--socks5"}) {
        SCOPED_TRACE(option);
        EXPECT_EQ(curl(std::string(option) + " 127.0.0.1:1080", url), bed_.text("http_index_body"));
    }
    process->closeInput();
    EXPECT_EQ(process->wait(15s), std::optional<int>(0));
    EXPECT_TRUE(process->out().ends_with("Status: Disconnected\n")) << process->out();
    // Exit saved the record it had.
    EXPECT_EQ(readText(cwd_.file("config.json")), encodeConfig(mode("browser")));
}

TEST_F(ConsoleBed, SigtermWhileConnectedSwitchesTheProxyOffAndFreesThePorts) {
    auto process = start(mode("browser"));
    expectLine(*process, "Status: Connected");
    const std::string on = readText(proxyStore());
    EXPECT_NE(on.find("ProxyServer=socks=127.0.0.1:1080\n"), std::string::npos) << on;
    EXPECT_NE(on.find("ProxyEnable=1\n"), std::string::npos) << on;
    EXPECT_FALSE(portIsFree(1080));

    process->signal(SIGTERM);
    EXPECT_EQ(process->wait(15s), std::optional<int>(0)) << process->out() << process->err();
    EXPECT_TRUE(process->out().ends_with("Status: Disconnected\n")) << process->out();
    const std::string off = readText(proxyStore());
    EXPECT_NE(off.find("ProxyEnable=0\n"), std::string::npos) << off;
    EXPECT_TRUE(portIsFree(1080));
    EXPECT_TRUE(portIsFree(13389));
}

// A second Ctrl+C ends a program whose Disconnect waits; by then the proxy
// is off. The Disconnect here has a local client that never finished its
// request to wait for.
TEST_F(ConsoleBed, ASecondCtrlCDuringDisconnectLeavesTheProxyOff) {
    auto process = start(mode("browser"));
    expectLine(*process, "Status: Connected");
    const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(1080);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_TRUE(process->waitForOutput("New SOCKS Connection!\n", 10s)) << process->out();
    EXPECT_NE(readText(proxyStore()).find("ProxyEnable=1\n"), std::string::npos);

    process->signal(SIGINT);
    std::this_thread::sleep_for(500ms);
    process->signal(SIGINT);
    const auto status = process->wait(15s);
    ::close(silent);
    ASSERT_TRUE(status) << "the program ended";
    EXPECT_TRUE(*status == 0 || *status == 128 + SIGINT) << *status;
    const std::string after = readText(proxyStore());
    EXPECT_NE(after.find("ProxyEnable=0\n"), std::string::npos) << after;
}

TEST_F(ConsoleBed, RdpModeForwardsTheLocalPortToTheServer) {
    const std::string port = std::to_string(httpPort());
    auto process = start(mode("rdp", port));
    expectLine(*process, "Status: Connected");
    EXPECT_NE(process->out().find("RDP forward running on 127.0.0.1:13389 \u2192 " + site() + ":" + port + "\n"),
              std::string::npos)
        << process->out();
    EXPECT_EQ(curl("", "http://127.0.0.1:13389" + indexPath()), bed_.text("http_index_body"));
    EXPECT_NE(process->out().find("RDP connected!\n"), std::string::npos);
    process->signal(SIGINT);
    EXPECT_EQ(process->wait(15s), std::optional<int>(0));
    EXPECT_TRUE(portIsFree(13389));
}

TEST_F(ConsoleBed, AWrongPasswordPrintsTheSshError) {
    auto process = start(mode("ssh", bed_.text("ssh_port")));
    ASSERT_TRUE(process->waitForOutput("Username: ", 20s)) << process->out();
    process->type(bed_.text("ssh_user") + "\n");
    ASSERT_TRUE(process->waitForOutput("Password: ", 5s)) << process->out();
    process->type("not-the-password\n");
    ASSERT_TRUE(process->waitForOutput("SSH Error: Access denied for 'password'.", 20s)) << process->out();
    process->closeInput();
    EXPECT_EQ(process->wait(15s), std::optional<int>(0));
    EXPECT_EQ(process->out().find("not-the-password"), std::string::npos);
    EXPECT_EQ(process->err().find("not-the-password"), std::string::npos);
}

TEST_F(ConsoleBed, SshModeFromAPipeRunsTheCommandsAndEndsWithTheShell) {
    auto process = start(mode("ssh", bed_.text("ssh_port")));
    ASSERT_TRUE(process->waitForOutput("Username: ", 20s)) << process->out();
    process->type(bed_.text("ssh_user") + "\n" + bed_.text("ssh_password") + "\n");
    expectLine(*process, "Status: Connected");
    process->type("echo marker-$((6*7))\n");
    EXPECT_TRUE(process->waitForOutput("marker-42", 20s)) << process->out();
    // The remote shell ends, and with it the program.
    process->type("exit\n");
    EXPECT_EQ(process->wait(20s), std::optional<int>(0)) << process->out();
    EXPECT_TRUE(process->out().ends_with("Status: Disconnected\n")) << process->out();
    EXPECT_EQ(process->out().find(bed_.text("ssh_password")), std::string::npos);
    // The host key went into the store of this run's own home.
    EXPECT_EQ(readText(home_.file(".config/orvo-tunnel/known_hosts")), site() + " " + bed_.text("ssh_host_key") + "\n");
}

// The .conf file that the bed writes for its client, as an administrator
// would hand it out: imported into the config.json that the folder holds
// (whose server and mode stay), then Connect through it.
TEST_F(ConsoleBed, ImportsTheBedsConfFileThenConnects) {
    Config before;
    before.ServerIP = site();
    before.ServerPort = std::to_string(httpPort());
    before.Mode = "rdp";
    ASSERT_TRUE(saveConfig(before, cwd_.file("config.json")));
    auto import = run({"--import", bed_.text("client_conf")});
    EXPECT_EQ(import->wait(15s), std::optional<int>(0)) << import->out();
    const std::string printed = import->out();
    EXPECT_NE(printed.find("  PrivateKey: taken\n  PeerPublicKey: " + bed_.text("site_public_key") + "\n  Endpoint: " +
                           bed_.text("endpoint") + "\n  TunnelIP: " + bed_.text("client_tunnel_ip") + "\n"),
              std::string::npos)
        << printed;
    EXPECT_NE(printed.find("  Not honoured: DNS (" + site() + "): not used"), std::string::npos) << printed;
    EXPECT_NE(printed.find("  Not honoured: Address " + bed_.text("client_tunnel_ip") + "/32, "), std::string::npos)
        << printed;
    EXPECT_EQ(printed.find(bed_.text("client_private_key")), std::string::npos);
    Config expected = bed_.clientConfig(before.ServerPort);
    expected.Mode = "rdp";
    EXPECT_EQ(readText(cwd_.file("config.json")), encodeConfig(expected));
    EXPECT_EQ(std::filesystem::status(cwd_.file("config.json")).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    auto process = run({});
    expectLine(*process, "Status: Connected");
    EXPECT_NE(process->out().find("Public key: " + bed_.text("client_public_key") + "\n"), std::string::npos)
        << process->out();
    EXPECT_EQ(curl("", "http://127.0.0.1:13389" + indexPath()), bed_.text("http_index_body"));
    process->signal(SIGINT);
    EXPECT_EQ(process->wait(15s), std::optional<int>(0));
}

TEST_F(ConsoleBed, AMalformedConfFileChangesNothing) {
    const Config before = mode("rdp");
    ASSERT_TRUE(saveConfig(before, cwd_.file("config.json")));
    test::writeText(cwd_.file("bad.conf"), "[Interface]\nPrivateKey = " + bed_.text("client_private_key") +
                                               "\nAddress = 10.0.0.2\n[Peer]\nEndpoint 192.0.2.1:51820\n");
    auto import = run({"--import", cwd_.file("bad.conf")});
    EXPECT_EQ(import->wait(15s), std::optional<int>(1));
    EXPECT_NE(import->out().find("Import of " + cwd_.file("bad.conf") +
                                 " failed: line 5: not a section header nor a Key = Value line\n"),
              std::string::npos)
        << import->out();
    EXPECT_EQ(readText(cwd_.file("config.json")), encodeConfig(before));
}

// A run that dies with the system proxy on (kill -9: no stop runs) leaves
// the record; the next start switches the proxy off, or leaves alone a
// proxy that someone else set since.
TEST_F(ConsoleBed, AProxyThatAKilledRunLeftOnIsSwitchedOffAtTheNextStart) {
    const std::string record = home_.file(".config/orvo-tunnel/proxy-switched-on");
    for (const bool someoneElse : {false, true}) {
        SCOPED_TRACE(someoneElse ? "someone else's proxy since" : "our proxy");
        auto killed = start(mode("browser"));
        expectLine(*killed, "Status: Connected");
        EXPECT_EQ(readText(record), "socks=127.0.0.1:1080");
        killed->signal(SIGKILL);
        EXPECT_EQ(killed->wait(15s), std::optional<int>(128 + SIGKILL));
        EXPECT_NE(readText(proxyStore()).find("ProxyEnable=1\n"), std::string::npos);
        if (someoneElse) test::writeText(proxyStore(), "ProxyServer=http=192.0.2.8:3128\nProxyEnable=1\n");

        auto next = start(mode("rdp"));
        expectLine(*next, "Status: Connected");
        const std::string line = "The system proxy that an earlier run left on (socks=127.0.0.1:1080) is switched off\n";
        EXPECT_EQ(next->out().find(line) != std::string::npos, !someoneElse) << next->out();
        const std::string store = readText(proxyStore());
        EXPECT_NE(store.find(someoneElse ? "ProxyEnable=1\n" : "ProxyEnable=0\n"), std::string::npos) << store;
        EXPECT_FALSE(std::filesystem::exists(record));
        next->signal(SIGINT);
        EXPECT_EQ(next->wait(15s), std::optional<int>(0));
    }
    // The normal stop removes the record too.
    auto normal = start(mode("browser"));
    expectLine(*normal, "Status: Connected");
    EXPECT_TRUE(std::filesystem::exists(record));
    normal->signal(SIGTERM);
    EXPECT_EQ(normal->wait(15s), std::optional<int>(0));
    EXPECT_FALSE(std::filesystem::exists(record));
}

TEST_F(ConsoleBed, CtrlCDuringALoginToAServerThatStopsAnsweringEndsIt) {
    // The server sends its banner and then never answers.
    ASSERT_TRUE(test::startBadServer(bed_, 2205, "silent", 150s));
    auto process = start(mode("ssh", "2205"));
    ASSERT_TRUE(process->waitForOutput("Username: ", 20s)) << process->out();
    process->type(bed_.text("ssh_user") + "\n" + bed_.text("ssh_password") + "\n");
    // (The engine's log may print between the prompt and the line end that
    // follows the password.)
    ASSERT_TRUE(process->waitForOutput("Password: ", 5s)) << process->out();
    // The sign-in waits for the server now.
    std::this_thread::sleep_for(1s);
    ASSERT_EQ(process->wait(0s), std::nullopt) << process->out();
    process->signal(SIGINT);
    // Well before the login's own deadline (30 s).
    EXPECT_EQ(process->wait(10s), std::optional<int>(0)) << process->out() << process->err();
    EXPECT_TRUE(process->out().ends_with("Status: Disconnected\n")) << process->out();
}

}  // namespace
}  // namespace orvo
