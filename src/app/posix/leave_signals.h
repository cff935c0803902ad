// The signals that ask the console program to leave: Ctrl+C (SIGINT),
// SIGTERM and a closed terminal (SIGHUP). Their handler only writes a byte
// to a pipe, which the front end polls; the disconnect and the save run on
// the front end's own thread. The handler is reset after its first run, so
// a second Ctrl+C ends a program that is stuck (an SSH handshake that never
// finishes) the ordinary way.
//
// SIGPIPE is ignored from then on: a write to a closed pipe or socket then
// fails with an error instead of ending the process with the tunnel and the
// system proxy still switched on.
#pragma once

#include "app/posix/event_pipe.h"

namespace orvo {

class LeaveSignals {
public:
    // Installs the handlers; only one may exist at a time.
    LeaveSignals();
    // Puts the previous dispositions of the leave signals back.
    ~LeaveSignals();
    LeaveSignals(const LeaveSignals&) = delete;
    LeaveSignals& operator=(const LeaveSignals&) = delete;

    // Readable once a signal has arrived (it stays readable: nothing drains it).
    int fd() const { return pipe_.readFd(); }
    bool arrived() const;

private:
    EventPipe pipe_;
};

}  // namespace orvo
