/*
 * Takes an exclusive advisory lock on the file path plus ".lock", which is created owner-only if
 * missing and is refused if it is a symlink. The lock lasts as long as the Handle's descriptor, so
 * moving a FileLock moves the lock.
 */
#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace orvo {

struct FileLock::Handle {
    int fd = -1;
    ~Handle() {
        if (fd >= 0) ::close(fd);  // closing the last descriptor releases the lock
    }
};

FileLock::FileLock(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
FileLock::FileLock(FileLock&&) noexcept = default;
FileLock& FileLock::operator=(FileLock&&) noexcept = default;
FileLock::~FileLock() = default;

Result<FileLock> FileLock::acquire(const std::string& path) {
    const std::string lockPath = path + ".lock";
    auto handle = std::make_unique<Handle>();
    handle->fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (handle->fd < 0) return fail("open " + lockPath + ": " + std::strerror(errno));
    // Without LOCK_NB this waits until any other holder lets go. An interrupted wait is retried;
    // any other error returns, and the Handle closes the descriptor.
    while (::flock(handle->fd, LOCK_EX) != 0) {
        if (errno != EINTR) return fail("lock " + lockPath + ": " + std::strerror(errno));
    }
    return FileLock(std::move(handle));
}

}  // namespace orvo
