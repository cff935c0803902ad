// Starting programs without waiting for them.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "platform/process.h"

#ifndef _WIN32
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace orvo {
namespace {

using namespace std::chrono_literals;

TEST(StartProgram, AProgramThatIsNotThereFails) {
#ifdef _WIN32
    EXPECT_FALSE(startProgram("C:\\orvo-no-such-folder\\no-such-program.exe", {}));
#else
    EXPECT_FALSE(startProgram("/orvo-no-such-folder/no-such-program", {}));
    // What the Windows paths are here: no program of that name anywhere.
    EXPECT_FALSE(startProgram("C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe", {}));
#endif
    EXPECT_FALSE(startProgram("orvo-no-such-program-on-the-path.exe", {}));
}

#ifndef _WIN32
class StandIn : public testing::Test {
protected:
    void SetUp() override {
        char name[] = "/tmp/orvo-process-XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        dir_ = name;
        record_ = dir_ + "/args";
        std::ofstream script(dir_ + "/stand-in.exe");
        // Records its arguments, then outlives the caller's wait by far.
        script << "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > " << record_ << ".part\nmv " << record_ << ".part "
               << record_ << "\nsleep 2\n";
        script.close();
        ASSERT_EQ(std::system(("chmod +x " + dir_ + "/stand-in.exe").c_str()), 0);
    }
    void TearDown() override { (void)std::system(("rm -rf " + dir_).c_str()); }
    std::string recorded() {
        for (int i = 0; i < 250; ++i) {
            std::ifstream in(record_);
            if (in) {
                std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                return all;
            }
            std::this_thread::sleep_for(20ms);
        }
        return "(nothing recorded)";
    }
    std::string dir_, record_;
};

TEST_F(StandIn, ABareNameIsFoundOnTheSearchPathAndNotWaitedFor) {
    const std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (dir_ + ":" + oldPath).c_str(), 1);
    const auto start = std::chrono::steady_clock::now();
    auto started = startProgram("stand-in.exe", {"/v:127.0.0.1:13389", "two words"});
    const auto took = std::chrono::steady_clock::now() - start;
    ::setenv("PATH", oldPath.c_str(), 1);
    ASSERT_TRUE(started) << started.error().message;
    EXPECT_LT(took, 1s) << "the caller does not wait for the program";
    EXPECT_EQ(recorded(), "/v:127.0.0.1:13389\ntwo words\n");
}

TEST_F(StandIn, ANameWithADirectoryIsStartedFromThereOnly) {
    auto started = startProgram(dir_ + "/stand-in.exe", {});
    ASSERT_TRUE(started) << started.error().message;
    EXPECT_EQ(recorded(), "");
    EXPECT_FALSE(startProgram("./stand-in.exe", {})) << "not looked up on the path, and not here";
}

// The program gets nothing of ours but standard input, output and error:
// not a listening socket or a pipe end, whether marked close-on-exec or not,
// not our ignored SIGPIPE, not the caller's blocked signals.
TEST_F(StandIn, TheProgramStartsWithOnlyTheStandardDescriptorsAndDefaultSignals) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);  // inheritable, as asio's are
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    struct sigaction ignore {}, oldPipe {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &oldPipe);
    sigset_t usr2, oldMask;
    sigemptyset(&usr2);
    sigaddset(&usr2, SIGUSR2);
    ::pthread_sigmask(SIG_BLOCK, &usr2, &oldMask);

    auto started = startProgram(ORVO_PROCESS_REPORT, {record_});

    ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    ::sigaction(SIGPIPE, &oldPipe, nullptr);
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
    ::close(listener);
    ASSERT_TRUE(started) << started.error().message;
    std::string expectedFds = "fds:";
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1) expectedFds += " " + std::to_string(fd);  // as the test was given them
    }
    EXPECT_EQ(recorded(), expectedFds + "\nignored:\nblocked:\n");
}
#endif

}  // namespace
}  // namespace orvo
