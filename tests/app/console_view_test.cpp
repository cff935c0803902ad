// The console's status lines: what one connect sequence prints, with and
// without colours.
#include <gtest/gtest.h>

#include "access/stdout_tap.h"
#include "app/posix/console_view.h"
#include "platform/output.h"

namespace orvo {
namespace {

TEST(ConsoleView, PrintsEachStatusChangeOnceInTheColourTheSequenceGaveIt) {
    struct Case {
        const char* name;
        bool colours;
        std::string printed;
    };
    const std::vector<Case> cases = {
        {"pipe or file", false,
         "Status: Connection Failed\nStatus: Connected\nUsername: Status: Disconnected\n"},
        {"terminal", true,
         "\x1b[31mStatus: Connection Failed\x1b[0m\n\x1b[31mStatus: Connected\x1b[0m\nUsername: "
         "\x1b[32mStatus: Connected\x1b[0m\n\x1b[31mStatus: Disconnected\x1b[0m\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::StdoutTap tap;
        ConsoleView view(c.colours, [] {
            writeOut("Username: ");
            return SshLogin{.username = "user", .password = SecretString("secret"), .confirmed = true};
        });
        view.showStatus();  // the start-up status is not printed
        // A failed start: the line shows once, in red.
        view.setStatusText("Status: Connection Failed");
        view.setStatusColour(StatusColour::Red);
        view.showStatus();
        view.showStatus();
        // The next click: "Status: Connected" shows before the login prompt,
        // in the colour it has then, and in green once the shell runs (a
        // colour alone is no change on a pipe).
        view.setStatusText("Status: Connected");
        EXPECT_TRUE(view.showSSHLogin().confirmed);
        EXPECT_TRUE(view.loginConfirmed());
        view.setStatusColour(StatusColour::Green);
        view.setConnectCaption(kDisconnectCaption);
        view.showStatus();
        EXPECT_EQ(view.connectCaption(), kDisconnectCaption);
        view.setStatusText("Status: Disconnected");
        view.setStatusColour(StatusColour::Red);
        view.showStatus();
        EXPECT_EQ(tap.text(), c.printed);
    }
}

}  // namespace
}  // namespace orvo
