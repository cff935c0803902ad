// The process's standard input as a terminal: its size, raw mode, and a
// reader that hands keystrokes on as terminal input bytes. On Windows the
// console input handle (special keys translated to VT sequences, Ctrl+C from
// the console control handler as 0x03); elsewhere the tty on descriptor 0.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace orvo {

struct TerminalSize {
    int width = 0;
    int height = 0;
    bool operator==(const TerminalSize&) const = default;
};

// The size of the terminal behind standard input, or none when it has none
// (not a terminal).
std::optional<TerminalSize> readTerminalSize();

// The input mode before raw mode, restored by restoreTerminalMode.
struct SavedTerminalMode;
struct SavedTerminalModeDeleter {
    void operator()(SavedTerminalMode* mode) const;
};
using SavedMode = std::unique_ptr<SavedTerminalMode, SavedTerminalModeDeleter>;

// Puts standard input into raw mode: keystrokes one by one, no local echo or
// line editing, Ctrl+C as a character. On Windows the console's output also
// interprets escape sequences (virtual-terminal processing) until the modes
// are restored. Null when that fails.
SavedMode enterRawMode();
void restoreTerminalMode(const SavedTerminalMode& mode);

// Reads standard input on a thread of its own and passes what was typed to
// send; at the end of the input (a pipe or file that ends) it calls
// endOfInput once and stops. The destructor stops the reader and joins it.
class CursorKeyModeTracker;

// The application cursor-key mode that the remote side set in the terminal
// output written to standard output, for the console's key reader: the
// process has one console, so it has one such mode.
CursorKeyModeTracker& consoleCursorKeys();

class TerminalInput {
public:
    using Send = std::function<void(std::string_view bytes)>;
    TerminalInput(Send send, std::function<void()> endOfInput);
    ~TerminalInput();
    TerminalInput(const TerminalInput&) = delete;
    TerminalInput& operator=(const TerminalInput&) = delete;

    struct State;

private:
    std::unique_ptr<State> state_;
};

// Writes terminal output to standard output or standard error; a UTF-8
// sequence split between two writes is held back until it is complete.
// What goes to standard output also sets the console's cursor-key mode
// (consoleCursorKeys), which a new writer to standard output starts afresh.
class TerminalOutput {
public:
    explicit TerminalOutput(bool toStandardError);
    void write(std::string_view bytes);

private:
    bool error_;
    std::string pending_;
};

}  // namespace orvo
