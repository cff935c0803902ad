#include "platform/console_keys.h"

#include <algorithm>

namespace orvo {
namespace {

// How a special key is written, after xterm: the cursor keys (arrows, Home,
// End) as CSI or SS3 and a letter, F1-F4 as SS3 and a letter, the others as
// CSI, a number and "~". A modifier adds a parameter (see modifierParameter).
enum class KeyForm {
    Cursor,    // CSI letter; SS3 letter in application cursor mode; CSI 1;m letter
    Function,  // SS3 letter; CSI 1;m letter
    Tilde,     // CSI number ~; CSI number;m ~
};

struct SpecialKey {
    std::uint16_t virtualKey;
    KeyForm form;
    char letter;  // Cursor and Function
    int number;   // Tilde
};

constexpr SpecialKey specialKeys[] = {
    {0x26, KeyForm::Cursor, 'A', 0},    // VK_UP
    {0x28, KeyForm::Cursor, 'B', 0},    // VK_DOWN
    {0x27, KeyForm::Cursor, 'C', 0},    // VK_RIGHT
    {0x25, KeyForm::Cursor, 'D', 0},    // VK_LEFT
    {0x24, KeyForm::Cursor, 'H', 0},    // VK_HOME
    {0x23, KeyForm::Cursor, 'F', 0},    // VK_END
    {0x2D, KeyForm::Tilde, 0, 2},       // VK_INSERT
    {0x2E, KeyForm::Tilde, 0, 3},       // VK_DELETE
    {0x21, KeyForm::Tilde, 0, 5},       // VK_PRIOR (Page Up)
    {0x22, KeyForm::Tilde, 0, 6},       // VK_NEXT (Page Down)
    {0x70, KeyForm::Function, 'P', 0},  // VK_F1
    {0x71, KeyForm::Function, 'Q', 0},  // VK_F2
    {0x72, KeyForm::Function, 'R', 0},  // VK_F3
    {0x73, KeyForm::Function, 'S', 0},  // VK_F4
    {0x74, KeyForm::Tilde, 0, 15},      // VK_F5
    {0x75, KeyForm::Tilde, 0, 17},      // VK_F6
    {0x76, KeyForm::Tilde, 0, 18},      // VK_F7
    {0x77, KeyForm::Tilde, 0, 19},      // VK_F8
    {0x78, KeyForm::Tilde, 0, 20},      // VK_F9
    {0x79, KeyForm::Tilde, 0, 21},      // VK_F10
    {0x7A, KeyForm::Tilde, 0, 23},      // VK_F11
    {0x7B, KeyForm::Tilde, 0, 24},      // VK_F12
};

constexpr std::uint16_t vkTab = 0x09;

bool hasAlt(std::uint32_t controlKeys) { return (controlKeys & (leftAltPressed | rightAltPressed)) != 0; }
bool hasCtrl(std::uint32_t controlKeys) { return (controlKeys & (leftCtrlPressed | rightCtrlPressed)) != 0; }
bool hasShift(std::uint32_t controlKeys) { return (controlKeys & shiftPressed) != 0; }

// xterm's modifier parameter: 1 + 1 for Shift + 2 for Alt + 4 for Ctrl; 1
// (no modifier) is left out of the sequence.
int modifierParameter(std::uint32_t controlKeys) {
    return 1 + (hasShift(controlKeys) ? 1 : 0) + (hasAlt(controlKeys) ? 2 : 0) + (hasCtrl(controlKeys) ? 4 : 0);
}

constexpr std::uint16_t vkBack = 0x08;

void appendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

bool isHighSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool isLowSurrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

}  // namespace

std::string vtSequenceForKey(std::uint16_t virtualKey, std::uint32_t controlKeys, bool applicationCursorKeys) {
    for (const SpecialKey& key : specialKeys) {
        if (key.virtualKey != virtualKey) continue;
        const int modifier = modifierParameter(controlKeys);
        const std::string suffix = modifier == 1 ? std::string() : ";" + std::to_string(modifier);
        switch (key.form) {
        case KeyForm::Cursor:
            if (modifier != 1) return "\x1b[1" + suffix + key.letter;
            return std::string(applicationCursorKeys ? "\x1bO" : "\x1b[") + key.letter;
        case KeyForm::Function:
            if (modifier != 1) return "\x1b[1" + suffix + key.letter;
            return std::string("\x1bO") + key.letter;
        case KeyForm::Tilde:
            return "\x1b[" + std::to_string(key.number) + suffix + "~";
        }
    }
    return {};
}

std::string ConsoleKeyTranslator::translate(const ConsoleKey& key, bool applicationCursorKeys) {
    if (!key.keyDown) return {};
    std::string one;
    if (key.virtualKey == vkBack) {
        // Terminals send DEL for Backspace; the console gives BS.
        one = "\x7f";
    } else if (key.virtualKey == vkTab && key.character == u'\t' && hasShift(key.controlKeys)) {
        // The console gives Shift+Tab as a plain tab; terminals send back-tab.
        one = "\x1b[Z";
    } else if (key.character != 0) {
        const char16_t c = key.character;
        if (isHighSurrogate(c)) {
            highSurrogate_ = c;
            return {};
        }
        if (isLowSurrogate(c)) {
            if (highSurrogate_ == 0) return {};
            const char32_t joined = 0x10000 + ((char32_t(highSurrogate_) - 0xD800) << 10) + (char32_t(c) - 0xDC00);
            highSurrogate_ = 0;
            appendUtf8(one, joined);
        } else {
            highSurrogate_ = 0;
            appendUtf8(one, c);
        }
        // Alt without Ctrl (Ctrl+Alt is AltGr) is the terminal's Meta: ESC first.
        if (hasAlt(key.controlKeys) && !hasCtrl(key.controlKeys)) one.insert(one.begin(), '\x1b');
    } else {
        one = vtSequenceForKey(key.virtualKey, key.controlKeys, applicationCursorKeys);
        if (one.empty()) return {};  // modifier keys and keys without a meaning for a terminal
    }
    std::string out;
    const int times = key.repeatCount == 0 ? 1 : key.repeatCount;
    for (int i = 0; i < times; ++i) out += one;
    return out;
}

void CursorKeyModeTracker::reset() {
    state_ = State::Ground;
    application_ = false;
}

void CursorKeyModeTracker::endParameter() {
    if (digits_ && parameter_ == 1) modeOne_ = true;
    digits_ = false;
    parameter_ = 0;
}

void CursorKeyModeTracker::observe(std::string_view output) {
    for (const char byte : output) {
        const unsigned char c = static_cast<unsigned char>(byte);
        if (c == 0x1B) {  // ESC starts a new sequence, even inside one
            state_ = State::Escape;
            continue;
        }
        switch (state_) {
        case State::Ground:
            break;
        case State::Escape:
            if (c == '[') {
                state_ = State::ControlSequence;
                private_ = other_ = digits_ = modeOne_ = begun_ = false;
                parameter_ = 0;
            } else {
                if (c == 'c') application_ = false;  // RIS
                state_ = State::Ground;
            }
            break;
        case State::ControlSequence:
            if (c == 0x18 || c == 0x1A) {  // CAN, SUB: the sequence is dropped
                state_ = State::Ground;
            } else if (c < 0x20) {
                // Other controls inside a sequence act on their own.
            } else if (c >= '0' && c <= '9') {
                digits_ = true;
                parameter_ = std::min(parameter_ * 10 + (c - '0'), 100000);
            } else if (c == ';') {
                endParameter();
            } else if (c == '?' && !begun_) {
                private_ = true;
            } else if (c >= 0x40 && c <= 0x7E) {
                endParameter();
                if (private_ && !other_ && modeOne_ && (c == 'h' || c == 'l')) application_ = c == 'h';
                state_ = State::Ground;
            } else {
                other_ = true;  // another private marker, an intermediate byte
            }
            begun_ = true;
            break;
        }
    }
}

}  // namespace orvo
