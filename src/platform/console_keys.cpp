#include "platform/console_keys.h"

namespace orvo {
namespace {

struct KeySequence {
    std::uint16_t virtualKey;
    const char* sequence;
};

// xterm's sequences (normal cursor-key mode).
constexpr KeySequence keySequences[] = {
    {0x26, "\x1b[A"},   // VK_UP
    {0x28, "\x1b[B"},   // VK_DOWN
    {0x27, "\x1b[C"},   // VK_RIGHT
    {0x25, "\x1b[D"},   // VK_LEFT
    {0x24, "\x1b[H"},   // VK_HOME
    {0x23, "\x1b[F"},   // VK_END
    {0x2D, "\x1b[2~"},  // VK_INSERT
    {0x2E, "\x1b[3~"},  // VK_DELETE
    {0x21, "\x1b[5~"},  // VK_PRIOR (Page Up)
    {0x22, "\x1b[6~"},  // VK_NEXT (Page Down)
    {0x70, "\x1bOP"},   // VK_F1
    {0x71, "\x1bOQ"},   // VK_F2
    {0x72, "\x1bOR"},   // VK_F3
    {0x73, "\x1bOS"},   // VK_F4
    {0x74, "\x1b[15~"}, // VK_F5
    {0x75, "\x1b[17~"}, // VK_F6
    {0x76, "\x1b[18~"}, // VK_F7
    {0x77, "\x1b[19~"}, // VK_F8
    {0x78, "\x1b[20~"}, // VK_F9
    {0x79, "\x1b[21~"}, // VK_F10
    {0x7A, "\x1b[23~"}, // VK_F11
    {0x7B, "\x1b[24~"}, // VK_F12
};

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

const char* vtSequenceForKey(std::uint16_t virtualKey) {
    for (const auto& entry : keySequences) {
        if (entry.virtualKey == virtualKey) return entry.sequence;
    }
    return nullptr;
}

std::string ConsoleKeyTranslator::translate(const ConsoleKey& key) {
    if (!key.keyDown) return {};
    std::string one;
    if (key.virtualKey == vkBack) {
        // Terminals send DEL for Backspace; the console gives BS.
        one = "\x7f";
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
        const bool alt = (key.controlKeys & (leftAltPressed | rightAltPressed)) != 0;
        const bool ctrl = (key.controlKeys & (leftCtrlPressed | rightCtrlPressed)) != 0;
        if (alt && !ctrl) one.insert(one.begin(), '\x1b');
    } else if (const char* sequence = vtSequenceForKey(key.virtualKey)) {
        one = sequence;
    } else {
        return {};  // modifier keys and keys without a meaning for a terminal
    }
    std::string out;
    const int times = key.repeatCount == 0 ? 1 : key.repeatCount;
    for (int i = 0; i < times; ++i) out += one;
    return out;
}

}  // namespace orvo
