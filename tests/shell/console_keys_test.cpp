#include "platform/console_keys.h"

#include <gtest/gtest.h>

namespace orvo {
namespace {

ConsoleKey key(std::uint16_t virtualKey, char16_t character, std::uint32_t control = 0, bool down = true,
               std::uint16_t repeat = 1) {
    ConsoleKey k;
    k.keyDown = down;
    k.repeatCount = repeat;
    k.virtualKey = virtualKey;
    k.character = character;
    k.controlKeys = control;
    return k;
}

struct Case {
    const char* name;
    ConsoleKey key;
    std::string bytes;
};

TEST(ConsoleKeys, EachKeyEventBecomesTheBytesATerminalSends) {
    const Case cases[] = {
        {"letter", key(0x41, u'a'), "a"},
        {"enter", key(0x0D, u'\r'), "\r"},
        {"ctrl+c as a key (Windows without processed input)", key(0x43, 0x03, leftCtrlPressed), "\x03"},
        {"ctrl+d", key(0x44, 0x04, rightCtrlPressed), "\x04"},
        {"tab", key(0x09, u'\t'), "\t"},
        {"escape", key(0x1B, 0x1B), "\x1b"},
        {"backspace is DEL", key(0x08, 0x08), "\x7f"},
        {"two-byte UTF-8", key(0, u'\u00e9'), "\xc3\xa9"},
        {"three-byte UTF-8", key(0, u'\u20ac'), "\xe2\x82\xac"},
        {"alt+x is ESC x", key(0x58, u'x', leftAltPressed), "\x1bx"},
        {"AltGr (ctrl+alt) gives the character alone", key(0x51, u'@', rightAltPressed | leftCtrlPressed), "@"},
        {"repeat count", key(0x41, u'a', 0, true, 3), "aaa"},
        {"key release", key(0x41, u'a', 0, false), ""},
        {"shift alone", key(0x10, 0), ""},
        {"up", key(0x26, 0), "\x1b[A"},
        {"down", key(0x28, 0), "\x1b[B"},
        {"right", key(0x27, 0), "\x1b[C"},
        {"left", key(0x25, 0), "\x1b[D"},
        {"home", key(0x24, 0), "\x1b[H"},
        {"end", key(0x23, 0), "\x1b[F"},
        {"insert", key(0x2D, 0), "\x1b[2~"},
        {"delete", key(0x2E, 0), "\x1b[3~"},
        {"page up", key(0x21, 0), "\x1b[5~"},
        {"page down", key(0x22, 0), "\x1b[6~"},
        {"F1", key(0x70, 0), "\x1bOP"},
        {"F4", key(0x73, 0), "\x1bOS"},
        {"F5", key(0x74, 0), "\x1b[15~"},
        {"F10", key(0x79, 0), "\x1b[21~"},
        {"F12", key(0x7B, 0), "\x1b[24~"},
        {"VT input delivers sequences as characters", key(0, 0x1B), "\x1b"},
        {"an arrow held down", key(0x26, 0, 0, true, 2), "\x1b[A\x1b[A"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConsoleKeyTranslator translator;
        EXPECT_EQ(translator.translate(c.key), c.bytes);
    }
}

TEST(ConsoleKeys, ASurrogatePairAcrossTwoEventsIsOneCharacter) {
    ConsoleKeyTranslator translator;
    EXPECT_EQ(translator.translate(key(0, 0xD83D)), "");
    EXPECT_EQ(translator.translate(key(0, 0xDE00)), "\xf0\x9f\x98\x80");  // U+1F600
    // A lone low surrogate is dropped, and the next character is unaffected.
    EXPECT_EQ(translator.translate(key(0, 0xDE00)), "");
    EXPECT_EQ(translator.translate(key(0, u'b')), "b");
    // A high surrogate followed by an ordinary character: the character alone.
    EXPECT_EQ(translator.translate(key(0, 0xD83D)), "");
    EXPECT_EQ(translator.translate(key(0, u'c')), "c");
}

}  // namespace
}  // namespace orvo
