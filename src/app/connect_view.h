// What the connect sequence needs from a front end: the connect button's
// caption, the status line with its colour, the SSH login prompt and the
// console beside the window. The Windows main window and the Linux console
// each implement it.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/output.h"
#include "shell/shell_mode.h"

namespace orvo {

enum class StatusColour { Default, Red, Green };

inline constexpr std::string_view kConnectCaption = "Connect";
inline constexpr std::string_view kDisconnectCaption = "Disconnect";

class ConnectView {
public:
    virtual ~ConnectView() = default;

    virtual std::string connectCaption() const = 0;
    virtual void setConnectCaption(std::string_view caption) = 0;
    // Changes the status text and leaves its colour as it is.
    virtual void setStatusText(std::string_view text) = 0;
    virtual void setStatusColour(StatusColour colour) = 0;
    // Runs the login prompt to its end on the calling thread.
    virtual SshLogin showSSHLogin() = 0;
    // One line for the console, where the progress and the engine's log
    // appear: on both systems that is standard output.
    virtual void showConsoleLine(std::string_view line) { printLine(line); }
    // Runs task later on the thread that runs the connect sequence, between
    // the events it handles; safe to call from any thread.
    virtual void post(std::function<void()> task) = 0;
};

}  // namespace orvo
