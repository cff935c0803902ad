/*
 * Runs the Windows console side of a terminal session. It sets raw input and virtual-terminal
 * output modes and reads the visible window size. A reader thread forwards input to a send
 * callback: translated key events for a console, or plain bytes for a pipe or file until it ends.
 * For a console, Ctrl+C comes through a control handler that reaches the same callback through a
 * mutex-guarded pointer. The destructor unhooks that handler, sets the stop event and, for a pipe,
 * cancels the blocked read before joining.
 */
#include "platform/console.h"

#include <windows.h>

#include <future>
#include <mutex>
#include <thread>

#include "platform/console_keys.h"

namespace orvo {
namespace {

// Clearing these stops the console from editing lines, echoing keys and handling control keys
// itself.
constexpr DWORD rawCleared = ENABLE_PROCESSED_INPUT | ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT;  // 0x1 | 0x2 | 0x4
#ifndef ENABLE_VIRTUAL_TERMINAL_INPUT
constexpr DWORD ENABLE_VIRTUAL_TERMINAL_INPUT = 0x0200;
#endif
#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
constexpr DWORD ENABLE_VIRTUAL_TERMINAL_PROCESSING = 0x0004;
#endif

HANDLE standardInput() { return GetStdHandle(STD_INPUT_HANDLE); }

bool isConsole(HANDLE handle) {
    DWORD mode = 0;
    return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode);
}

// The size comes from the visible window rectangle, not the whole buffer: Left 0, Right 119, Top
// 300 and Bottom 329 give 120 by 30.
bool visibleWindow(HANDLE handle, TerminalSize& size) {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!GetConsoleScreenBufferInfo(handle, &info)) return false;
    size.width = info.srWindow.Right - info.srWindow.Left + 1;
    size.height = info.srWindow.Bottom - info.srWindow.Top + 1;
    return size.width > 0 && size.height > 0;
}

// Ctrl+C reaches us as a console control event, not as a key: the active
// reader forwards it as the character.
std::mutex interruptMutex;
// The handler runs on a thread the system creates, so access goes through interruptMutex.
TerminalInput::Send* interruptTarget = nullptr;  // guarded by interruptMutex

// Returning FALSE passes the event to the next handler; TRUE marks it handled once the ETX byte
// has been sent.
BOOL WINAPI onConsoleControl(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
    std::lock_guard lock(interruptMutex);
    if (interruptTarget == nullptr) return FALSE;
    (*interruptTarget)("\x03");
    return TRUE;
}

}  // namespace

struct SavedTerminalMode {
    DWORD mode;
    // The output mode before the session, when it was changed.
    HANDLE output;
    DWORD outputMode;
    bool outputChanged;
};

void SavedTerminalModeDeleter::operator()(SavedTerminalMode* mode) const { delete mode; }

std::optional<TerminalSize> readTerminalSize() {
    HANDLE input = standardInput();
    TerminalSize size;
    if (visibleWindow(input, size)) return size;
    // The screen buffer is behind the console's output handle; an input
    // handle of the same console gets its size from there.
    if (!isConsole(input)) return std::nullopt;
    // CONOUT$ opens the console's active screen buffer even when standard output is redirected; it
    // is closed on both outcomes.
    HANDLE screen = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    if (screen == INVALID_HANDLE_VALUE) return std::nullopt;
    const bool ok = visibleWindow(screen, size);
    CloseHandle(screen);
    if (!ok) return std::nullopt;
    return size;
}

SavedMode enterRawMode() {
    HANDLE input = standardInput();
    DWORD old = 0;
    if (!GetConsoleMode(input, &old)) return nullptr;
    // With an old mode of 0x1F7, the raw mode is 0x1F0 | 0x200, which is 0x3F0.
    const DWORD raw = (old & ~rawCleared) | ENABLE_VIRTUAL_TERMINAL_INPUT;
    if (!SetConsoleMode(input, raw)) return nullptr;
    // The record is made only after the input mode has changed, so a null result means nothing was
    // altered.
    auto saved = SavedMode(new SavedTerminalMode{old, nullptr, 0, false});
    // The remote shell writes xterm's escape sequences: the classic console
    // shows them as text unless it interprets them. A console that cannot
    // (older than Windows 10) keeps its mode and shows them as before.
    HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD outputMode = 0;
    if (output != nullptr && output != INVALID_HANDLE_VALUE && GetConsoleMode(output, &outputMode) &&
        (outputMode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) == 0 &&
        SetConsoleMode(output, outputMode | ENABLE_VIRTUAL_TERMINAL_PROCESSING)) {
        saved->output = output;
        saved->outputMode = outputMode;
        saved->outputChanged = true;
    }
    return saved;
}

void restoreTerminalMode(const SavedTerminalMode& mode) {
    SetConsoleMode(standardInput(), mode.mode);
    if (mode.outputChanged) SetConsoleMode(mode.output, mode.outputMode);
}

struct TerminalInput::State {
    Send send;
    std::function<void()> endOfInput;
    HANDLE stop = nullptr;
    HANDLE readerHandle = nullptr;  // a real handle of the pipe reader, to cancel its read
    std::thread reader;
    bool console = false;
    bool interruptHandler = false;
};

TerminalInput::TerminalInput(Send send, std::function<void()> endOfInput) : state_(std::make_unique<State>()) {
    State& state = *state_;
    state.send = std::move(send);
    state.endOfInput = std::move(endOfInput);
    state.stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE input = standardInput();
    state.console = isConsole(input);
    if (state.console) {
        {
            std::lock_guard lock(interruptMutex);
            // There is one target at a time: a newer console TerminalInput replaces it, and a
            // destructor clears it only while it still points at its own callback.
            interruptTarget = &state.send;
        }
        state.interruptHandler = SetConsoleCtrlHandler(onConsoleControl, TRUE) != 0;
        state.reader = std::thread([&state, input] {
            ConsoleKeyTranslator translator;
            INPUT_RECORD records[64];
            HANDLE waits[2] = {input, state.stop};
            for (;;) {
                const DWORD woke = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
                // Index 0 means the console input has records. The stop event, or a failed wait,
                // ends the thread.
                if (woke != WAIT_OBJECT_0) return;  // stopped, or the wait failed
                DWORD count = 0;
                if (!ReadConsoleInputW(input, records, 64, &count)) return;
                std::string bytes;
                for (DWORD i = 0; i < count; ++i) {
                    if (records[i].EventType != KEY_EVENT) continue;
                    const KEY_EVENT_RECORD& k = records[i].Event.KeyEvent;
                    ConsoleKey key;
                    key.keyDown = k.bKeyDown != 0;
                    key.repeatCount = k.wRepeatCount;
                    key.virtualKey = k.wVirtualKeyCode;
                    key.character = static_cast<char16_t>(k.uChar.UnicodeChar);
                    key.controlKeys = k.dwControlKeyState;
                    // Arrow keys follow the cursor-key mode last seen in terminal output, as the
                    // remote application set it.
                    bytes += translator.translate(key, consoleCursorKeys().application());
                }
                if (!bytes.empty()) state.send(bytes);
            }
        });
    } else if (input != nullptr && input != INVALID_HANDLE_VALUE) {
        // A pipe or file: plain bytes until it ends.
        std::promise<void> started;
        std::future<void> ready = started.get_future();
        state.reader = std::thread([&state, input, started = std::move(started)]() mutable {
            // GetCurrentThread gives only a pseudo-handle; the duplicate is a real handle the
            // destructor can pass to CancelSynchronousIo.
            DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &state.readerHandle, 0, FALSE,
                            DUPLICATE_SAME_ACCESS);
            started.set_value();
            char buffer[4096];
            for (;;) {
                if (WaitForSingleObject(state.stop, 0) == WAIT_OBJECT_0) return;
                DWORD n = 0;
                if (!ReadFile(input, buffer, sizeof buffer, &n, nullptr) || n == 0) {
                    // endOfInput runs only when no stop was requested, so a read cancelled during
                    // destruction does not report the input as ended.
                    if (WaitForSingleObject(state.stop, 0) != WAIT_OBJECT_0) state.endOfInput();
                    return;
                }
                state.send(std::string_view(buffer, n));
            }
        });
        // Waiting here guarantees readerHandle is set before the constructor returns, so the
        // destructor sees it.
        ready.wait();
    }
}

TerminalInput::~TerminalInput() {
    State& state = *state_;
    if (state.console) {
        if (state.interruptHandler) SetConsoleCtrlHandler(onConsoleControl, FALSE);
        std::lock_guard lock(interruptMutex);
        // Cleared under the mutex, so a control event arriving after this finds no target instead
        // of this state's callback.
        if (interruptTarget == &state.send) interruptTarget = nullptr;
    }
    if (state.stop != nullptr) SetEvent(state.stop);
    if (state.reader.joinable()) {
        // A blocking read of a pipe does not see the event: cancel it until
        // the reader has gone.
        if (!state.console && state.readerHandle != nullptr) {
            // Each pass cancels any synchronous read in progress and waits up to 50 ms. Looping
            // covers a cancel that lands before ReadFile has started.
            while (WaitForSingleObject(state.readerHandle, 0) == WAIT_TIMEOUT) {
                CancelSynchronousIo(state.readerHandle);
                WaitForSingleObject(state.readerHandle, 50);
            }
        }
        state.reader.join();
    }
    if (state.readerHandle != nullptr) CloseHandle(state.readerHandle);
    if (state.stop != nullptr) CloseHandle(state.stop);
}

}  // namespace orvo
