/*
 * Turns a Windows error code into "what: message", using the system's text for the code, or "error
 * N" when none is found.
 */
#include "platform/win32/system_error.h"

#include "platform/win32/wide.h"

namespace orvo {

std::string windowsErrorText(const std::string& what, DWORD code) {
    wchar_t* buffer = nullptr;
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text = what + ": ";
    if (n > 0 && buffer != nullptr) {
        std::wstring message(buffer, n);
        // FormatMessage ends its text with a line break and sometimes spaces; these are trimmed
        // off.
        while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' || message.back() == L' ')) {
            message.pop_back();
        }
        text += narrow(message);
    } else {
        text += "error " + std::to_string(code);
    }
    // ALLOCATE_BUFFER makes the system allocate the buffer, which must be freed with LocalFree.
    if (buffer != nullptr) LocalFree(buffer);
    return text;
}

}  // namespace orvo
