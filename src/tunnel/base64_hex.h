// Keys arrive as base64 (as WireGuard tools print them) and the engine's
// configuration protocol wants hex.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/secret.h"

namespace orvo {

// Standard-alphabet base64 decoding: padded when `padded`, else without
// padding. Line breaks (CR, LF) inside the text are skipped. Errors read
// "illegal base64 data at input byte N".
Result<SecretBytes> decodeBase64(std::string_view text, bool padded);

// A key as the user typed it: trims white space and decodes padded base64
// or else unpadded base64 (the second decoding's error is returned if both
// fail). The length is not checked here.
Result<SecretBytes> decodeKeyText(std::string_view b64);

// decodeKeyText, then each byte as two lower-case hex digits. Keys are
// secrets: every buffer on the way wipes itself.
Result<SecretString> base64ToHex(std::string_view b64);

// Padded standard-alphabet base64, as WireGuard tools print keys.
std::string encodeBase64(std::span<const std::uint8_t> bytes);

}  // namespace orvo
