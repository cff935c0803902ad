// The terminal's ends that need no keyboard: a session whose shell cannot
// start, against the bed.
#include <gtest/gtest.h>

#include <chrono>

#include "shell/shell_bed_support.h"
#include "shell/terminal.h"

namespace orvo {
namespace {

using test::ShellBed;

TEST_F(ShellBed, ATerminalWhoseShellCannotStartReturnsAtOnce) {
    ASSERT_TRUE(login(sshConfig()));
    auto session = newSSHSession();
    ASSERT_TRUE(session) << session.error().message;
    stopTunnel();  // the connection under the session is gone

    const auto start = std::chrono::steady_clock::now();
    const TerminalReport report = runTerminal(*session);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(report.windowChanges, 0);
    // Standard input of a test is no terminal: the fallback size.
    EXPECT_EQ(report.width, 80);
    EXPECT_EQ(report.height, 24);
}

}  // namespace
}  // namespace orvo
