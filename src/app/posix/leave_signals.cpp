/*
 * Routes SIGINT, SIGTERM and SIGHUP to one-shot handlers that write to an owned pipe through a
 * global descriptor, and keeps the old dispositions for the destructor to put back.
 */
#include "app/posix/leave_signals.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>

namespace orvo {
namespace {

constexpr std::array<int, 3> leaveSignals = {SIGINT, SIGTERM, SIGHUP};

// Lock-free because the handler loads it; while it is -1 the handler writes nothing.
std::atomic<int> wakeFd{-1};
static_assert(std::atomic<int>::is_always_lock_free);

struct sigaction previous[leaveSignals.size()];

// Only async-signal-safe calls: write, and errno kept as it was.
extern "C" void onLeaveSignal(int) {
    const int saved = errno;
    const int fd = wakeFd.load();
    if (fd >= 0) {
        const char byte = 1;
        (void)!::write(fd, &byte, 1);
    }
    errno = saved;
}

}  // namespace

LeaveSignals::LeaveSignals() {
    wakeFd.store(pipe_.writeFd());
    struct sigaction action {};
    action.sa_handler = onLeaveSignal;
    sigemptyset(&action.sa_mask);
    // SA_RESTART resumes interrupted calls, and SA_RESETHAND restores the default action after the
    // first delivery.
    action.sa_flags = SA_RESTART | SA_RESETHAND;
    for (std::size_t i = 0; i < leaveSignals.size(); ++i) ::sigaction(leaveSignals[i], &action, &previous[i]);

    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);
}

LeaveSignals::~LeaveSignals() {
    for (std::size_t i = 0; i < leaveSignals.size(); ++i) ::sigaction(leaveSignals[i], &previous[i], nullptr);
    // Cleared only after the old handlers are back, so a handler run that is still pending writes
    // nothing.
    wakeFd.store(-1);
}

bool LeaveSignals::arrived() const {
    pollfd entry{fd(), POLLIN, 0};
    return ::poll(&entry, 1, 0) > 0 && (entry.revents & POLLIN) != 0;
}

}  // namespace orvo
