// Message texts for lwIP's error codes (lwIP itself has texts only in debug
// builds).
#pragma once

#include <string>

namespace orvo {

std::string lwipErrorText(int err);

}  // namespace orvo
