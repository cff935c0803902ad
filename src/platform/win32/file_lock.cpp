/*
 * Holds an exclusive lock on the file path plus ".lock", opened or created with full sharing, by
 * locking its whole byte range. The Handle unlocks and closes it when destroyed, so the lock
 * follows the FileLock through moves and ends with it.
 */
#include "platform/file_lock.h"

#include <windows.h>

#include "platform/win32/system_error.h"
#include "platform/win32/wide.h"

namespace orvo {

struct FileLock::Handle {
    HANDLE file = INVALID_HANDLE_VALUE;
    ~Handle() {
        if (file == INVALID_HANDLE_VALUE) return;
        OVERLAPPED whole{};
        // Unlocks exactly the range taken in acquire, offset 0 and length MAXDWORD:MAXDWORD,
        // before the handle is closed.
        UnlockFileEx(file, 0, MAXDWORD, MAXDWORD, &whole);
        CloseHandle(file);
    }
};

FileLock::FileLock(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
FileLock::FileLock(FileLock&&) noexcept = default;
FileLock& FileLock::operator=(FileLock&&) noexcept = default;
FileLock::~FileLock() = default;

Result<FileLock> FileLock::acquire(const std::string& path) {
    const std::string lockPath = path + ".lock";
    auto handle = std::make_unique<Handle>();
    // Shared for reading and writing: the byte-range lock below is what
    // excludes the other copies, not the sharing mode.
    handle->file = CreateFileW(widen(lockPath).c_str(), GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle->file == INVALID_HANDLE_VALUE) return fail(windowsErrorText("open " + lockPath, GetLastError()));
    OVERLAPPED whole{};
    // Without LOCKFILE_FAIL_IMMEDIATELY, and with a zeroed OVERLAPPED on a synchronous handle,
    // this waits until another holder unlocks. The range from offset 0 with length
    // MAXDWORD:MAXDWORD covers any file size.
    if (!LockFileEx(handle->file, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole)) {
        return fail(windowsErrorText("lock " + lockPath, GetLastError()));
    }
    return FileLock(std::move(handle));
}

}  // namespace orvo
