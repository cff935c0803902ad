#include "platform/process.h"

#include <windows.h>
#include <shellapi.h>

#include <optional>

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

std::wstring systemFolder(UINT (WINAPI* query)(LPWSTR, UINT)) {
    wchar_t buffer[MAX_PATH];
    const UINT length = query(buffer, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return {};
    return std::wstring(buffer, length);
}

// A folder as a full path without a trailing separator, for comparing.
std::wstring fullFolder(const std::wstring& folder) {
    const DWORD size = GetFullPathNameW(folder.c_str(), 0, nullptr, nullptr);
    if (size == 0) return {};
    std::wstring full(size, L'\0');
    const DWORD got = GetFullPathNameW(folder.c_str(), size, full.data(), nullptr);
    if (got == 0 || got >= size) return {};
    full.resize(got);
    while (full.size() > 3 && (full.back() == L'\\' || full.back() == L'/')) full.pop_back();
    return full;
}

bool sameFolder(const std::wstring& a, const std::wstring& b) {
    return !a.empty() && CompareStringOrdinal(a.c_str(), -1, b.c_str(), -1, TRUE) == CSTR_EQUAL;
}

// "C:\..." or "\\server\share\...": a folder that does not depend on the
// current one.
bool isAbsolute(const std::wstring& folder) {
    if (folder.size() >= 3 && folder[1] == L':' && (folder[2] == L'\\' || folder[2] == L'/')) return true;
    return folder.size() >= 2 && (folder[0] == L'\\' || folder[0] == L'/') && (folder[1] == L'\\' || folder[1] == L'/');
}

bool isFile(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// Where a bare program name is looked up: the system folder, the Windows
// folder, then each absolute entry of PATH. Never the current folder, which
// holds config.json and whatever else was put beside it (nor the program's
// own folder, usually the same one); relative PATH entries would name the
// current folder too, so they are skipped.
std::optional<std::wstring> findOnSearchPath(const std::wstring& name) {
    std::vector<std::wstring> folders{systemFolder(GetSystemDirectoryW), systemFolder(GetWindowsDirectoryW)};
    const DWORD size = GetEnvironmentVariableW(L"PATH", nullptr, 0);
    std::wstring path(size, L'\0');
    const DWORD got = size == 0 ? 0 : GetEnvironmentVariableW(L"PATH", path.data(), size);
    path.resize(got < size ? got : 0);
    for (std::size_t start = 0; start <= path.size();) {
        std::size_t end = path.find(L';', start);
        if (end == std::wstring::npos) end = path.size();
        std::wstring entry = path.substr(start, end - start);
        // Quotes around an entry are not part of the folder.
        if (entry.size() >= 2 && entry.front() == L'"' && entry.back() == L'"') entry = entry.substr(1, entry.size() - 2);
        if (isAbsolute(entry)) folders.push_back(entry);
        start = end + 1;
    }
    const std::wstring current = fullFolder(L".");
    for (const std::wstring& folder : folders) {
        const std::wstring full = fullFolder(folder);
        if (full.empty() || sameFolder(full, current)) continue;
        std::wstring candidate = full;
        if (candidate.back() != L'\\') candidate += L'\\';
        candidate += name;
        if (isFile(candidate)) return candidate;
    }
    return std::nullopt;
}

}  // namespace

Status startProgram(std::string_view program, const std::vector<std::string>& arguments) {
    std::wstring path = widen(program);
    // A bare name is looked up here, not by CreateProcessW, whose own search
    // starts in the program's folder and the current folder.
    if (path.find_first_of(L"\\/:") == std::wstring::npos) {
        auto found = findOnSearchPath(path);
        if (!found) return fail(windowsErrorText("start " + std::string(program), ERROR_FILE_NOT_FOUND));
        path = std::move(*found);
    }
    // The program's own name always in quotes (a path cannot hold one), as
    // the child's parser reads its first word up to the closing quote.
    std::wstring line = L"\"" + path + L"\"";
    for (const auto& argument : arguments) {
        line += L' ';
        appendQuoted(line, widen(argument));
    }
    // The full path as the application name: nothing else is searched.
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(path.c_str(), line.data(), nullptr, nullptr, FALSE,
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
