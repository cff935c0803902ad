/*
 * Writes text in full to standard output or error, retrying interrupted and short writes. One
 * mutex serves both streams, so concurrent calls from this process's threads do not mix their
 * bytes.
 */
#include "platform/output.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace orvo {
namespace {

std::mutex outputMutex;

void writeAll(int fd, std::string_view text) {
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // nowhere to report a failed write to our own output
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

}  // namespace

void writeOut(std::string_view text) {
    std::lock_guard lock(outputMutex);
    writeAll(STDOUT_FILENO, text);
}

void writeErr(std::string_view text) {
    std::lock_guard lock(outputMutex);
    writeAll(STDERR_FILENO, text);
}

}  // namespace orvo
