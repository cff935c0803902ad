#include "app/win32/console_close.h"

#include <atomic>

#include "platform/system_proxy.h"

namespace orvo {
namespace {

// The system ends the process soon after a close, logoff or shutdown handler
// returns (about five seconds after the event on Windows): wait a little less.
constexpr DWORD kWayOutWaitMs = 4000;

std::atomic<HWND> watchedWindow{nullptr};
std::atomic<UINT> watchedMessage{0};
// Set once the way out is done; made once and never closed, since a handler
// may still be waiting on it while the process ends.
HANDLE wayOutDone = CreateEventW(nullptr, TRUE, FALSE, nullptr);

BOOL WINAPI onConsoleControl(DWORD event) {
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        break;
    default:
        return FALSE;
    }
    HWND window = watchedWindow.load();
    if (!window || !PostMessageW(window, watchedMessage.load(), 0, 0)) {
        clearWindowsProxy();
        return FALSE;
    }
    if (WaitForSingleObject(wayOutDone, kWayOutWaitMs) == WAIT_OBJECT_0) return TRUE;
    // The user-interface thread is held up (an SSH handshake blocks it): at
    // least the proxy is switched off before the process is ended.
    clearWindowsProxy();
    return FALSE;
}

}  // namespace

ConsoleCloseWatch::ConsoleCloseWatch(HWND window, UINT endMessage) {
    watchedMessage = endMessage;
    watchedWindow = window;
    ResetEvent(wayOutDone);
    SetConsoleCtrlHandler(onConsoleControl, TRUE);
}

ConsoleCloseWatch::~ConsoleCloseWatch() {
    watchedWindow = nullptr;
    SetEvent(wayOutDone);
    SetConsoleCtrlHandler(onConsoleControl, FALSE);
}

}  // namespace orvo
