// Whole-file reading and the owner-only atomic write used for files that hold
// secrets (the configuration holds the private key).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.h"

namespace orvo {

// Reads the whole of a regular file; a file larger than maxBytes is an
// error, and so is anything else behind the name (a named pipe, a device),
// found without waiting on it.
Result<std::string> readWholeFile(const std::string& path, std::size_t maxBytes);

// Replaces the file with the given bytes: they are written to a temporary file
// in the same folder that only the current user may read or write (mode 0600;
// on Windows a protected DACL granting only the current user), flushed, and
// moved over the target in one step. A failure leaves the old file intact.
Status writeOwnerOnlyFile(const std::string& path, std::string_view bytes);

}  // namespace orvo
