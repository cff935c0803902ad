// A pipe used as a wake-up flag between threads (and from a signal handler):
// notify() writes one byte, the reading end polls readable until drained.
// Both ends are non-blocking and closed on exec.
#pragma once

namespace orvo {

class EventPipe {
public:
    EventPipe();
    ~EventPipe();
    EventPipe(const EventPipe&) = delete;
    EventPipe& operator=(const EventPipe&) = delete;

    // The end to poll for POLLIN.
    int readFd() const { return fds_[0]; }
    // The end notify writes to; async-signal-safe to write to.
    int writeFd() const { return fds_[1]; }

    // Safe from any thread. A full pipe already holds a wake-up.
    void notify() const;
    // Reads every byte written so far; true if there was at least one.
    bool drain() const;
    // Waits up to the given milliseconds for a notification and drains it.
    bool wait(int milliseconds) const;

private:
    int fds_[2] = {-1, -1};
};

}  // namespace orvo
