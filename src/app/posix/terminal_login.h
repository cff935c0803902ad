// The SSH login prompt of the console: "Username: " and "Password: " on
// standard output, each answer one line read from standard input, the
// password without echo when standard input is a terminal. Input is read one
// byte at a time, so nothing typed after the password is taken away from the
// remote shell that follows.
#pragma once

#include "shell/shell_mode.h"

namespace orvo {

// Not confirmed when standard input ends before an answer, or when cancelFd
// becomes readable (a leave signal) while the prompt waits.
SshLogin readTerminalLogin(int cancelFd);

}  // namespace orvo
