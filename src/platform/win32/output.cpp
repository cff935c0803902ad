/*
 * Writes UTF-8 text to standard output or standard error under one shared lock, so texts from
 * different threads never interleave. Consoles get the text as UTF-16, and anything else gets the
 * bytes unchanged.
 */
#include "platform/output.h"

#include <windows.h>

#include <mutex>

#include "platform/win32/wide.h"

namespace orvo {
namespace {

// One mutex guards both streams, so a line on stderr cannot land inside a line on stdout.
std::mutex outputMutex;

// A console gets UTF-16 through WriteConsoleW; anything else (pipe, file)
// gets the UTF-8 bytes unchanged. GetConsoleMode is the reliable console test.
void writeHandle(DWORD which, std::string_view text) {
    HANDLE handle = GetStdHandle(which);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE || text.empty()) return;
    DWORD mode = 0;
    if (GetConsoleMode(handle, &mode)) {
        const std::wstring wide = widen(text);
        const wchar_t* p = wide.data();
        std::size_t left = wide.size();
        while (left > 0) {
            DWORD written = 0;
            // Each call writes at most 16384 UTF-16 units.
            const DWORD chunk = static_cast<DWORD>(left > 16384 ? 16384 : left);
            // A call that reports zero written ends the write; without this check the loop would
            // never advance.
            if (!WriteConsoleW(handle, p, chunk, &written, nullptr) || written == 0) return;
            p += written;
            left -= written;
        }
        return;
    }
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        DWORD written = 0;
        const DWORD chunk = static_cast<DWORD>(left > (1u << 20) ? (1u << 20) : left);
        if (!WriteFile(handle, p, chunk, &written, nullptr) || written == 0) return;
        p += written;
        left -= written;
    }
}

}  // namespace

void writeOut(std::string_view text) {
    std::lock_guard lock(outputMutex);
    writeHandle(STD_OUTPUT_HANDLE, text);
}

void writeErr(std::string_view text) {
    std::lock_guard lock(outputMutex);
    writeHandle(STD_ERROR_HANDLE, text);
}

}  // namespace orvo
