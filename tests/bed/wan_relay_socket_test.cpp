// The relay program itself on loopback: an echo server as its upstream, this
// test as its client. The seeded losses are exactly the ones the path model
// predicts, and nothing comes back sooner than the delay allows.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/temporary_folder.h"
#include "wan_path.h"

extern char** environ;

namespace orvo::wan {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

int udpSocket() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // A burst of a hundred small datagrams must fit (the system may cap the size).
    const int size = 1 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    return fd;
}

int portOf(int fd) {
    sockaddr_in a{};
    socklen_t n = sizeof(a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    return ntohs(a.sin_port);
}

// Sends back whatever reaches it, until stopped.
class EchoServer {
public:
    EchoServer() : fd_(udpSocket()), thread_([this] { run(); }) {}
    ~EchoServer() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    int port() const { return portOf(fd_); }

private:
    void run() {
        char buffer[65536];
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            sockaddr_storage from{};
            socklen_t n = sizeof(from);
            const ssize_t got = ::recvfrom(fd_, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &n);
            if (got > 0) ::sendto(fd_, buffer, static_cast<std::size_t>(got), 0, reinterpret_cast<sockaddr*>(&from), n);
        }
    }
    int fd_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The relay program, ended when the test ends.
class RelayProcess {
public:
    RelayProcess(int upstreamPort, std::vector<std::string> options) {
        readyFile_ = folder_.file("relay.json");
        statsFile_ = folder_.file("relay.stats");
        std::vector<std::string> argv = {ORVO_WAN_RELAY_PATH, "--upstream", "127.0.0.1:" + std::to_string(upstreamPort),
                                         "--ready-file", readyFile_, "--stats-file", statsFile_};
        argv.insert(argv.end(), options.begin(), options.end());
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        if (::posix_spawn(&pid_, args[0], nullptr, nullptr, args.data(), environ) != 0) pid_ = -1;
    }
    ~RelayProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }

    // The listening port from the ready file, 0 if it never came.
    int waitReady() const {
        const auto deadline = Clock::now() + 30s;
        while (Clock::now() < deadline) {
            std::smatch m;
            const std::string text = test::readText(readyFile_);
            if (std::regex_search(text, m, std::regex("\"listen\": \"127\\.0\\.0\\.1:([0-9]+)\""))) return std::stoi(m[1]);
            std::this_thread::sleep_for(10ms);
        }
        return 0;
    }

    // A counter of one direction from the stats file (-1 until it is there).
    long counter(const std::string& direction, const std::string& name) const {
        const std::string text = test::readText(statsFile_);
        std::smatch m;
        if (!std::regex_search(text, m, std::regex("\"" + direction + "\": \\{[^}]*\"" + name + "\": ([0-9]+)"))) return -1;
        return std::stol(m[1]);
    }
    long blackouts() const {
        std::smatch m;
        const std::string text = test::readText(statsFile_);
        return std::regex_search(text, m, std::regex("\"blackouts\": ([0-9]+)")) ? std::stol(m[1]) : -1;
    }

    // Waits until the stats file shows the counter at least at want.
    bool waitCounter(const std::string& direction, const std::string& name, long want) const {
        const auto deadline = Clock::now() + 30s;
        while (Clock::now() < deadline) {
            if (counter(direction, name) >= want) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

private:
    test::TemporaryFolder folder_{"orvo-wan-relay-"};
    std::string readyFile_, statsFile_;
    pid_t pid_ = -1;
};

// A client socket connected to the relay.
int clientTo(int port) {
    const int fd = udpSocket();
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    return fd;
}

void sendNumbered(int fd, std::uint32_t number, std::size_t bytes) {
    std::vector<char> datagram(bytes, 'x');
    std::memcpy(datagram.data(), &number, sizeof(number));
    ::send(fd, datagram.data(), datagram.size(), 0);
}

// Numbers received until quiet for the given time.
std::map<std::uint32_t, Clock::time_point> receiveUntilQuiet(int fd, std::chrono::milliseconds quiet) {
    std::map<std::uint32_t, Clock::time_point> got;
    char buffer[65536];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) return got;
        const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
        if (n >= 4) {
            std::uint32_t number = 0;
            std::memcpy(&number, buffer, sizeof(number));
            got.emplace(number, Clock::now());
        }
    }
}

TEST(WanRelay, SeededLossAndDelayOnLoopbackAreTheModelsOwn) {
    EchoServer echo;
    RelayProcess relay(echo.port(), {"--seed", "11", "--loss", "0.1", "--delay-ms", "10"});
    ASSERT_GT(relay.pid(), 0);
    const int port = relay.waitReady();
    ASSERT_GT(port, 0);
    const int client = clientTo(port);

    // What the model says: each direction draws from its own stream, in arrival order.
    Rng up(11, "up"), down(11, "down");
    std::set<std::uint32_t> expected;
    const std::uint32_t count = 100;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (up.draws().loss < 0.1) continue;
        if (down.draws().loss < 0.1) continue;
        expected.insert(i);
    }

    std::map<std::uint32_t, Clock::time_point> sent;
    for (std::uint32_t i = 0; i < count; ++i) {
        sent[i] = Clock::now();
        sendNumbered(client, i, 200);
    }
    // Quiet for a second (a hundred times the delay) means nothing more is on its way.
    const auto got = receiveUntilQuiet(client, 1000ms);
    std::set<std::uint32_t> arrived;
    for (const auto& [number, when] : got) {
        arrived.insert(number);
        EXPECT_GE(when - sent[number], 20ms) << "datagram " << number << " came back sooner than the two delays";
    }
    EXPECT_EQ(arrived, expected);
    ASSERT_TRUE(relay.waitCounter("down", "forwarded", static_cast<long>(expected.size())));
    EXPECT_EQ(relay.counter("up", "received"), count);
    EXPECT_EQ(relay.counter("up", "lost") + relay.counter("down", "lost"), count - static_cast<long>(expected.size()));
    ::close(client);
}

TEST(WanRelay, BlackoutsAfterAByteCountAndOnASignalDropEverything) {
    EchoServer echo;
    // Dark for an hour once 1000 bytes went up, or from a signal on.
    RelayProcess relay(echo.port(), {"--blackout-after-bytes", "1000", "--blackout-s", "3600", "--blackout-direction", "up"});
    ASSERT_GT(relay.pid(), 0);
    const int port = relay.waitReady();
    ASSERT_GT(port, 0);
    const int client = clientTo(port);
    for (std::uint32_t i = 0; i < 15; ++i) sendNumbered(client, i, 100);
    const auto got = receiveUntilQuiet(client, 1000ms);
    std::set<std::uint32_t> arrived;
    for (const auto& [number, when] : got) arrived.insert(number);
    EXPECT_EQ(arrived, (std::set<std::uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9})) << "the first 1000 bytes pass";
    ASSERT_TRUE(relay.waitCounter("up", "dark", 5));
    ::close(client);

    // A signal on a fresh relay.
    RelayProcess signalled(echo.port(), {"--blackout-s", "3600"});
    const int signalledPort = signalled.waitReady();
    ASSERT_GT(signalledPort, 0);
    const int second = clientTo(signalledPort);
    sendNumbered(second, 1, 100);
    EXPECT_EQ(receiveUntilQuiet(second, 1000ms).count(1), 1u);
    ASSERT_EQ(::kill(signalled.pid(), SIGUSR1), 0);
    const auto deadline = Clock::now() + 30s;
    while (signalled.blackouts() < 1 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(signalled.blackouts(), 1);
    sendNumbered(second, 2, 100);
    ASSERT_TRUE(signalled.waitCounter("up", "dark", 1));
    EXPECT_EQ(signalled.counter("down", "dark"), 0) << "nothing came back to be dropped";
    EXPECT_TRUE(receiveUntilQuiet(second, 200ms).empty());
    ::close(second);
}

}  // namespace
}  // namespace orvo::wan
