// Console key events as terminal input: what a Windows console delivers to
// ReadConsoleInputW turned into the bytes a remote terminal expects.
// Characters go out as UTF-8 (surrogate pairs joined across events); special
// keys that arrive without a character (Wine delivers arrows, function keys
// and the like this way even with virtual-terminal input on) become VT
// sequences. Pure code, so it is tested on every platform.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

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
inline constexpr std::uint32_t shiftPressed = 0x0010;

class ConsoleKeyTranslator {
public:
    // The bytes to send for one key event (often none: key releases,
    // modifier keys, the first half of a surrogate pair). In application
    // cursor mode the unmodified arrows, Home and End go out in their SS3
    // form (ESC O A).
    std::string translate(const ConsoleKey& key, bool applicationCursorKeys = false);

private:
    char16_t highSurrogate_ = 0;
};

// xterm's sequence for a special key without a character (arrows, Home, End,
// Insert, Delete, Page Up/Down, F1-F12) with its modifiers (Shift, Alt, Ctrl
// as in dwControlKeyState), or empty for any other key.
std::string vtSequenceForKey(std::uint16_t virtualKey, std::uint32_t controlKeys = 0,
                             bool applicationCursorKeys = false);

// Follows the application cursor-key mode (DECCKM) through the output that a
// terminal shows: CSI ? 1 h sets it, CSI ? 1 l (also within a list such as
// CSI ? 1;1049 l) and a full reset (ESC c) clear it. A sequence split
// between two outputs is followed across them. observe and application may
// be called from different threads.
class CursorKeyModeTracker {
public:
    void observe(std::string_view output);
    bool application() const { return application_.load(std::memory_order_relaxed); }
    void reset();

private:
    void endParameter();

    enum class State { Ground, Escape, ControlSequence };
    State state_ = State::Ground;
    bool private_ = false;     // the sequence began with '?'
    bool other_ = false;       // bytes that make it some other sequence
    bool digits_ = false;      // the current parameter has digits
    int parameter_ = 0;
    bool modeOne_ = false;     // a parameter of 1 was seen
    bool begun_ = false;       // a byte after CSI was seen
    std::atomic<bool> application_{false};
};

}  // namespace orvo
