// The text Windows gives for an error code.
#pragma once

#include <windows.h>

#include <string>

namespace orvo {

// "what: message" with the system's own message for the code.
std::string windowsErrorText(const std::string& what, DWORD code);

}  // namespace orvo
