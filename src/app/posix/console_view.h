// The connect sequence's view on the console: the caption is kept in
// memory, and the status line is printed as its text, in red or green when
// standard output is a terminal. A status change is printed when the
// sequence stops to ask for a login and when it has finished, so each line
// shows the text in the colour the sequence gave it.
#pragma once

#include <functional>
#include <string>

#include "app/connect_view.h"
#include "app/posix/event_pipe.h"
#include "app/task_queue.h"

namespace orvo {

class ConsoleView : public ConnectView {
public:
    // colours: write ANSI colour codes. login: the prompt behind showSSHLogin.
    ConsoleView(bool colours, ShowSSHLogin login);

    std::string connectCaption() const override { return caption_; }
    void setConnectCaption(std::string_view caption) override { caption_ = caption; }
    void setStatusText(std::string_view text) override { text_ = text; }
    void setStatusColour(StatusColour colour) override { colour_ = colour; }
    SshLogin showSSHLogin() override;
    void post(std::function<void()> task) override;

    // Readable while posted tasks wait; runPosted runs them on the caller's
    // thread.
    int postedFd() const { return posted_.readFd(); }
    void runPosted();

    // Prints the status line if its text changed since the last one printed
    // (or, with colours, its colour).
    void showStatus();

    // Whether the last showSSHLogin was confirmed: after a successful
    // sequence the remote shell then owns standard input.
    bool loginConfirmed() const { return loginConfirmed_; }

private:
    bool colours_;
    ShowSSHLogin login_;
    std::string caption_{kConnectCaption};
    std::string text_ = "Status: Disconnected";
    StatusColour colour_ = StatusColour::Default;
    // What is on the console: the start-up status is shown without a line.
    std::string shownText_ = text_;
    StatusColour shownColour_ = colour_;
    bool loginConfirmed_ = false;
    EventPipe posted_;
    TaskQueue tasks_{[this] { posted_.notify(); }};
};

// The line as printed: the text, wrapped in the colour's ANSI codes when
// colours are on and the colour is not the default.
std::string formatStatusLine(std::string_view text, StatusColour colour, bool colours);

}  // namespace orvo
