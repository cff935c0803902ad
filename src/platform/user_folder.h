// The per-user folder where this program keeps its own files (the SSH host
// key store): on Windows the user's roaming application data, elsewhere the
// ".config" folder in the home directory from the password database. Neither
// is taken from environment variables.
#pragma once

#include <string>

#include "core/error.h"

namespace orvo {

// Our folder inside the user's configuration folder, made (owner-only) if it
// does not exist yet.
Result<std::string> userAppFolder();

}  // namespace orvo
