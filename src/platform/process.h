// Starting external programs (the browser, the remote-desktop client) without
// waiting for them: the program runs on its own and we keep no handle to it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace orvo {

// Starts `program` with the given arguments and returns as soon as it has
// started. A program given without a directory is looked up on the program
// search path (on Windows: the system folders, then the absolute entries of
// PATH, never the current folder); one with a directory is started from
// exactly there. Fails when the program cannot be started (not found, not
// executable).
Status startProgram(std::string_view program, const std::vector<std::string>& arguments);

// This program's own command-line arguments after its name, as UTF-8 (on
// Windows from the wide command line, so any path survives).
std::vector<std::string> programArguments(int argc, char** argv);

}  // namespace orvo
