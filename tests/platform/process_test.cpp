// Starting programs without waiting for them.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "platform/process.h"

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
#endif

}  // namespace
}  // namespace orvo
