#include "platform/process.h"

#include <windows.h>
#include <shellapi.h>

#include "platform/win32/system_error.h"
#include "platform/win32/wide.h"

namespace orvo {
namespace {

// One argument quoted the way the C runtime's command-line parser reads it
// back: backslashes are literal except before a quote.
void appendQuoted(std::wstring& line, const std::wstring& argument) {
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += argument;
        return;
    }
    line += L'"';
    for (std::size_t i = 0;; ++i) {
        std::size_t backslashes = 0;
        while (i < argument.size() && argument[i] == L'\\') {
            ++i;
            ++backslashes;
        }
        if (i == argument.size()) {
            line.append(backslashes * 2, L'\\');
            break;
        }
        if (argument[i] == L'"') {
            line.append(backslashes * 2 + 1, L'\\');
        } else {
            line.append(backslashes, L'\\');
        }
        line += argument[i];
    }
    line += L'"';
}

}  // namespace

Status startProgram(std::string_view program, const std::vector<std::string>& arguments) {
    const std::wstring path = widen(program);
    std::wstring line;
    appendQuoted(line, path);
    for (const auto& argument : arguments) {
        line += L' ';
        appendQuoted(line, widen(argument));
    }
    // With a directory in the name the program is started from exactly there;
    // a bare name is found by CreateProcessW's own search (the program's
    // folder, the system folders, then PATH).
    const bool hasDirectory = path.find_first_of(L"\\/:") != std::wstring::npos;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(hasDirectory ? path.c_str() : nullptr, line.data(), nullptr, nullptr, FALSE,
                        DETACHED_PROCESS, nullptr, nullptr, &startup, &process)) {
        return fail(windowsErrorText("start " + std::string(program), GetLastError()));
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return {};
}

std::vector<std::string> programArguments(int, char**) {
    std::vector<std::string> arguments;
    int count = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr) return arguments;
    for (int i = 1; i < count; ++i) arguments.push_back(narrow(wide[i]));
    LocalFree(wide);
    return arguments;
}

}  // namespace orvo
