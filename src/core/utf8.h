// UTF-8 validation: the length of the valid sequence at a position, so callers
// can replace each invalid byte with U+FFFD.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvo {

// Length (1 to 4) of the well-formed UTF-8 sequence starting at text[i], or 0
// if the byte there does not start one (overlong forms, surrogates, values
// above U+10FFFF and truncated sequences are not well formed).
std::size_t validUtf8SequenceLength(std::string_view text, std::size_t i);

// The text with every byte that is not part of a well-formed sequence
// replaced by U+FFFD.
std::string replaceInvalidUtf8(std::string_view text);

}  // namespace orvo
