// The console window beside the main window can end the program too: its
// close box, Ctrl+C or Ctrl+Break when no remote shell reads them, logoff and
// shutdown. Each of these is turned into a close of the main window, and the
// system is held back until the way out has stopped a running tunnel, so that
// the system proxy is not left pointing at a port nobody serves.
#pragma once

#include <windows.h>

namespace orvo {

class ConsoleCloseWatch {
public:
    // Posts `endMessage` to `window` when the console asks the program to end.
    ConsoleCloseWatch(HWND window, UINT endMessage);
    // Tells a waiting console handler that the way out is done.
    ~ConsoleCloseWatch();
    ConsoleCloseWatch(const ConsoleCloseWatch&) = delete;
    ConsoleCloseWatch& operator=(const ConsoleCloseWatch&) = delete;
};

}  // namespace orvo
