// The console program started as a user starts it, without a tunnel: the
// first connect fails on the record it has, and every way out ends it with
// exit status 0 through the Exit action.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <optional>
#include <regex>

#include "app/console_process.h"

namespace orvo {
namespace {

using namespace std::chrono_literals;
using test::ConsoleProcess;
using test::readText;
using test::TemporaryFolder;
using test::writeText;

constexpr const char* emptyRecord =
    R"({"PrivateKey":"","PeerPublicKey":"","Endpoint":"","TunnelIP":"","ServerIP":"","ServerPort":"","Mode":""})";

class ConsoleExit : public testing::Test {
protected:
    void SetUp() override { ::setenv("ORVO_PROXY_STORE", folder_.file("proxy-store").c_str(), 1); }
    std::unique_ptr<ConsoleProcess> start(const std::string& cwd) {
        auto process = std::make_unique<ConsoleProcess>(std::vector<std::string>{ORVO_TUNNEL_EXE}, cwd, folder_.path());
        EXPECT_TRUE(process->started());
        return process;
    }
    TemporaryFolder folder_;
};

enum class Way { EndOfInput, Term, Interrupt, Hangup };

void leave(ConsoleProcess& process, Way way) {
    switch (way) {
        case Way::EndOfInput: process.closeInput(); break;
        case Way::Term: process.signal(SIGTERM); break;
        case Way::Interrupt: process.signal(SIGINT); break;
        case Way::Hangup: process.signal(SIGHUP); break;
    }
}

TEST_F(ConsoleExit, AFailedFirstConnectWaitsAndEveryWayOutSaves) {
    struct Case {
        const char* name;
        std::optional<std::string> file;  // config.json before; none: no file
        Way way;
        std::string after;  // config.json after Exit
    };
    const std::vector<Case> cases = {
        {"no config.json, end of input", std::nullopt, Way::EndOfInput, emptyRecord},
        {"no config.json, SIGTERM", std::nullopt, Way::Term, emptyRecord},
        {"no config.json, Ctrl+C", std::nullopt, Way::Interrupt, emptyRecord},
        {"no config.json, terminal closed", std::nullopt, Way::Hangup, emptyRecord},
        // An empty file does not decode, so Exit leaves it as it is.
        {"an empty config.json", std::string(), Way::EndOfInput, ""},
        {"config.json that failed to decode", std::string("{\"PrivateKey\":\"kept\",\n \"ServerPort\": 22}"),
         Way::Term, "{\"PrivateKey\":\"kept\",\n \"ServerPort\": 22}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryFolder cwd;
        if (c.file) writeText(cwd.file("config.json"), *c.file);
        auto process = start(cwd.path());
        ASSERT_TRUE(process->waitForOutput("Status: Connection Failed\n", 10s)) << process->out();
        // The program stays until it is told to leave.
        std::this_thread::sleep_for(100ms);
        EXPECT_FALSE(process->wait(0ms));
        leave(*process, c.way);
        EXPECT_EQ(process->wait(10s), std::optional<int>(0)) << process->out() << process->err();
        EXPECT_TRUE(process->out().starts_with("Orvo Tunnel starting...\n")) << process->out();
        EXPECT_EQ(process->err(), "");
        EXPECT_EQ(readText(cwd.file("config.json")), c.after);
    }
}

TEST_F(ConsoleExit, AnUnwritableConfigIsLoggedAndTheExitStatusIsZero) {
    auto cwd = std::make_unique<TemporaryFolder>();
    auto process = start(cwd->path());
    ASSERT_TRUE(process->waitForOutput("Status: Connection Failed\n", 10s)) << process->out();
    // Its folder gone, config.json cannot be written any more.
    cwd.reset();
    process->closeInput();
    EXPECT_EQ(process->wait(10s), std::optional<int>(0));
    const std::string err = process->err();
    EXPECT_TRUE(std::regex_match(err, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Error saving configuration: .+\n)")))
        << err;
}

// A named pipe in the place of config.json is not waited on: the program
// starts with an empty record, and Exit leaves the pipe where it is.
TEST_F(ConsoleExit, AConfigThatIsANamedPipeIsNotWaitedFor) {
    TemporaryFolder cwd;
    ASSERT_EQ(::mkfifo(cwd.file("config.json").c_str(), 0600), 0);
    auto process = start(cwd.path());
    ASSERT_TRUE(process->waitForOutput("Status: Connection Failed\n", 10s)) << process->out();
    process->closeInput();
    EXPECT_EQ(process->wait(10s), std::optional<int>(0)) << process->out() << process->err();
    struct stat status {};
    ASSERT_EQ(::stat(cwd.file("config.json").c_str(), &status), 0);
    EXPECT_TRUE(S_ISFIFO(status.st_mode));
}

}  // namespace
}  // namespace orvo
