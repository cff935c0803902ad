/*
 * Reads a whole disk file up to a size cap, and writes a file that only its owner can open. The
 * write fills a uniquely named temporary file beside the target and then renames it over the
 * target. Before writing, it builds an owner-only descriptor and applies it both at creation and
 * on the open handle. Any failure after the temporary file exists deletes it.
 */
#include "platform/files.h"

#include <windows.h>
#include <aclapi.h>

#include <memory>
#include <random>

#include "platform/win32/owner_only.h"
#include "platform/win32/system_error.h"
#include "platform/win32/wide.h"

namespace orvo {
namespace {

// The default argument is read at each call, so this must be called before any other API call
// changes the thread's last error. Otherwise the error has to be passed in explicitly.
std::string lastErrorText(const std::string& what, DWORD err = GetLastError()) { return windowsErrorText(what, err); }

// Win32 marks a missing handle with either nullptr or INVALID_HANDLE_VALUE, depending on the
// function, so the closer skips both.
struct HandleCloser {
    void operator()(HANDLE h) const {
        if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

}  // namespace

Result<std::string> readWholeFile(const std::string& path, std::size_t maxBytes) {
    UniqueHandle file(CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file.get() == INVALID_HANDLE_VALUE) {
        file.release();
        return fail(lastErrorText("open " + path));
    }
    // A device or a pipe behind the name is not read: a read of it may wait
    // for ever.
    if (GetFileType(file.get()) != FILE_TYPE_DISK) return fail("read " + path + ": not a regular file");
    std::string data;
    char buffer[65536];
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(file.get(), buffer, sizeof buffer, &n, nullptr)) return fail(lastErrorText("read " + path));
        if (n == 0) break;
        // A file of exactly maxBytes is accepted. With maxBytes 100000, reads of 65536 and then
        // 65536 give 131072, which fails before the second chunk is appended.
        if (data.size() + n > maxBytes) {
            return fail("read " + path + ": file is larger than " + std::to_string(maxBytes) + " bytes");
        }
        data.append(buffer, n);
    }
    return data;
}

Status writeOwnerOnlyFile(const std::string& path, std::string_view bytes) {
    auto security = makeOwnerOnlySecurity();
    if (!security) return std::unexpected(security.error());
    SECURITY_ATTRIBUTES attributes{};
    attributes.nLength = sizeof attributes;
    attributes.lpSecurityDescriptor = (*security)->descriptor();
    attributes.bInheritHandle = FALSE;

    std::random_device random;
    std::string temporary;
    HANDLE raw = INVALID_HANDLE_VALUE;
    // CREATE_NEW fails with ERROR_FILE_EXISTS when the random name is taken, and only that error
    // leads to another try. Any other error ends the call at once.
    for (int attempt = 0; attempt < 16 && raw == INVALID_HANDLE_VALUE; ++attempt) {
        temporary = path + ".tmp-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(random());
        // Share mode 0 keeps other openers out until the handle closes. WRITE_DAC is the right
        // that SetSecurityInfo below needs on this handle.
        raw = CreateFileW(widen(temporary).c_str(), GENERIC_WRITE | WRITE_DAC, 0, &attributes, CREATE_NEW,
                          FILE_ATTRIBUTE_NORMAL, nullptr);
        if (raw == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) return fail(lastErrorText("open " + temporary));
    }
    if (raw == INVALID_HANDLE_VALUE) return fail("open " + temporary + ": no free temporary name");
    UniqueHandle file(raw);
    const std::wstring wideTemporary = widen(temporary);
    auto abandon = [&](const std::string& what) {
        // The error is taken first because closing the handle and deleting the temporary file
        // overwrite it.
        const DWORD err = GetLastError();
        file.reset();
        DeleteFileW(wideTemporary.c_str());
        return fail(lastErrorText(what, err));
    };
    // Set the DACL on the open handle as well: some file systems (and Wine)
    // do not keep the descriptor passed at creation.
    if (SetSecurityInfo(file.get(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                        nullptr, nullptr, (*security)->dacl(), nullptr) != ERROR_SUCCESS) {
        return abandon("protect " + temporary);
    }
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        DWORD written = 0;
        // Each call writes at most 1 MiB, so the cast to DWORD cannot cut down sizes above 4 GiB.
        const DWORD chunk = static_cast<DWORD>(left > (1u << 20) ? (1u << 20) : left);
        if (!WriteFile(file.get(), p, chunk, &written, nullptr)) return abandon("write " + temporary);
        p += written;
        left -= written;
    }
    if (!FlushFileBuffers(file.get())) return abandon("flush " + temporary);
    // The handle must be closed before the rename, since its share mode of 0 would block the move.
    file.reset();
    // REPLACE_EXISTING lets the new file take an existing name. WRITE_THROUGH returns only once
    // the move has reached the disk.
    if (!MoveFileExW(wideTemporary.c_str(), widen(path).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        const DWORD err = GetLastError();
        DeleteFileW(wideTemporary.c_str());
        return fail(lastErrorText("replace " + path, err));
    }
    return {};
}

}  // namespace orvo
