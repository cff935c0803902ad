// An exclusive lock between processes on a file's contents: a lock file
// beside it ("PATH.lock"), locked by the operating system (flock on POSIX,
// LockFileEx on Windows), so that two running copies that read, change and
// replace the same file do it one after the other. The lock goes with the
// process if it dies; the lock file itself stays and is reused.
#pragma once

#include <memory>
#include <string>

#include "core/error.h"

namespace orvo {

class FileLock {
public:
    // Waits until the lock on path's lock file is ours.
    static Result<FileLock> acquire(const std::string& path);

    FileLock(FileLock&&) noexcept;
    FileLock& operator=(FileLock&&) noexcept;
    ~FileLock();  // releases the lock

    struct Handle;

private:
    explicit FileLock(std::unique_ptr<Handle> handle);
    std::unique_ptr<Handle> handle_;
};

}  // namespace orvo
