// Console key events as terminal input: what a Windows console delivers to
// ReadConsoleInputW turned into the bytes a remote terminal expects.
// Characters go out as UTF-8 (surrogate pairs joined across events); special
// keys that arrive without a character (Wine delivers arrows, function keys
// and the like this way even with virtual-terminal input on) become VT
// sequences. Pure code, so it is tested on every platform.
#pragma once

#include <cstdint>
#include <string>

namespace orvo {

// The fields of a KEY_EVENT_RECORD that matter here.
struct ConsoleKey {
    bool keyDown = true;
    std::uint16_t repeatCount = 1;
    std::uint16_t virtualKey = 0;
    char16_t character = 0;
    std::uint32_t controlKeys = 0;  // dwControlKeyState
};

// Control-key state bits of dwControlKeyState.
inline constexpr std::uint32_t rightAltPressed = 0x0001;
inline constexpr std::uint32_t leftAltPressed = 0x0002;
inline constexpr std::uint32_t rightCtrlPressed = 0x0004;
inline constexpr std::uint32_t leftCtrlPressed = 0x0008;

class ConsoleKeyTranslator {
public:
    // The bytes to send for one key event (often none: key releases,
    // modifier keys, the first half of a surrogate pair).
    std::string translate(const ConsoleKey& key);

private:
    char16_t highSurrogate_ = 0;
};

// The VT sequence for a virtual key without a character, or null.
const char* vtSequenceForKey(std::uint16_t virtualKey);

}  // namespace orvo
