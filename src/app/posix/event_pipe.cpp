/*
 * Wraps a non-blocking pipe: notify writes one byte, drain empties the read end, and wait polls it
 * with a timeout and then drains.
 */
#include "app/posix/event_pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace orvo {

EventPipe::EventPipe() {
    // On failure both ends are -1, and every later call on them fails.
    if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) fds_[0] = fds_[1] = -1;
}

EventPipe::~EventPipe() {
    for (int fd : fds_) {
        if (fd >= 0) ::close(fd);
    }
}

void EventPipe::notify() const {
    const char byte = 1;
    // Only EINTR is retried; EAGAIN on a full pipe drops the byte.
    while (::write(fds_[1], &byte, 1) < 0 && errno == EINTR) {
    }
}

bool EventPipe::drain() const {
    bool any = false;
    char buffer[64];
    for (;;) {
        const ssize_t n = ::read(fds_[0], buffer, sizeof buffer);
        if (n > 0) {
            any = true;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return any;
    }
}

bool EventPipe::wait(int milliseconds) const {
    pollfd entry{fds_[0], POLLIN, 0};
    int rc = 0;
    while ((rc = ::poll(&entry, 1, milliseconds)) < 0 && errno == EINTR) {
    }
    return rc > 0 && drain();
}

}  // namespace orvo
