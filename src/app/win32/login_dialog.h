// The login dialog "SSH Login" of the shell mode.
#pragma once

#include "shell/shell_mode.h"

namespace orvo {

// Runs the dialog (without an owner) in its own message loop until it
// closes. Login returns the two texts as they stand, confirmed; any other
// way out returns empty texts, not confirmed; so does a call while another
// dialog runs (that one comes to the front).
SshLogin showSSHLogin();

}  // namespace orvo
