// One-time libgcrypt set-up, done by us before anything else (libssh
// included) touches the library.
#pragma once

#include "core/error.h"

namespace orvo {

// Initializes libgcrypt once per process; later calls return the first result.
Status initCrypto();

}  // namespace orvo
