/*
 * Checks that formatLocalTimestamp gives a year/month/day hour:minute:second stamp. It also checks
 * that printLine writes its bytes unchanged plus a newline to standard output, and that logLine
 * writes the stamp, a space and the message to standard error.
 */
#include "platform/output.h"

#include <gtest/gtest.h>

#include <regex>

namespace orvo {
namespace {

TEST(Output, TimestampHasLoggerForm) {
    const std::string stamp = formatLocalTimestamp(std::chrono::system_clock::now());
    EXPECT_TRUE(std::regex_match(stamp, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2})"))) << stamp;
}

TEST(Output, LinesGoToStandardOutputAndLogToStandardError) {
    testing::internal::CaptureStdout();
    printLine("h\xC3\xA9llo");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "h\xC3\xA9llo\n");

    // Stderr is captured only after the stdout capture has been read, so each check sees just its
    // own stream.
    testing::internal::CaptureStderr();
    logLine("Error saving configuration: x");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(std::regex_match(err, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Error saving configuration: x\n)")))
        << err;
}

}  // namespace
}  // namespace orvo
