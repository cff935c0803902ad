// This side's public key, derived from the configured private key: what the
// user hands to the peer's administrator.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace orvo {

// The base64 public key of a base64 private key (as configured: trimmed,
// padded or not). Fails when the text is not base64 of 32 bytes; the error
// never holds the key.
Result<std::string> publicKeyOf(std::string_view privateKeyBase64);

}  // namespace orvo
