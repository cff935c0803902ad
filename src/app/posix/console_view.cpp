/*
 * The console front end's view. Status changes print only when they differ from the last shown
 * line. Posted tasks queue until runPosted() runs them. The login prompt goes to the supplied
 * function after the current status is shown.
 */
#include "app/posix/console_view.h"

#include <utility>

#include "platform/output.h"

namespace orvo {

ConsoleView::ConsoleView(bool colours, ShowSSHLogin login) : colours_(colours), login_(std::move(login)) {}

SshLogin ConsoleView::showSSHLogin() {
    showStatus();
    SshLogin login = login_();
    loginConfirmed_ = login.confirmed;
    return login;
}

void ConsoleView::post(std::function<void()> task) { tasks_.post(std::move(task)); }

void ConsoleView::runPosted() {
    posted_.drain();
    tasks_.runAll();
}

void ConsoleView::showStatus() {
    // Colour counts as a change only when colours are printed.
    const bool changed = text_ != shownText_ || (colours_ && colour_ != shownColour_);
    shownText_ = text_;
    shownColour_ = colour_;
    if (changed) printLine(formatStatusLine(text_, colour_, colours_));
}

std::string formatStatusLine(std::string_view text, StatusColour colour, bool colours) {
    if (!colours || colour == StatusColour::Default) return std::string(text);
    const char* code = colour == StatusColour::Red ? "\x1b[31m" : "\x1b[32m";
    return code + std::string(text) + "\x1b[0m";
}

}  // namespace orvo
