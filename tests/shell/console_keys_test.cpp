/*
 * Tests ConsoleKeyTranslator, which turns console key events into the bytes a terminal sends, and
 * CursorKeyModeTracker, which follows a program's output to learn whether cursor keys are in
 * application mode. The key() helper builds events, and table-driven tests give each case or key a
 * new translator. translate's second argument selects application cursor-key mode. The surrogate
 * test keeps one translator across calls, because a pair arrives as two events and the translator
 * holds the first half between them.
 */
#include "platform/console_keys.h"

#include <gtest/gtest.h>

namespace orvo {
namespace {

// The defaults make a single key-down press with no modifiers. down=false gives a release, and
// repeat above 1 a key held down.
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
    // Virtual-key numbers follow the case names, such as 0x41 for the letter and 0x26 for up.
    // Cases with virtual key 0 depend on the character alone.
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
        {"shift+tab is back-tab", key(0x09, u'\t', shiftPressed), "\x1b[Z"},
        {"shift+a is the capital alone", key(0x41, u'A', shiftPressed), "A"},
    };
    // Each case gets a new translator, so state left by one case, such as a pending surrogate,
    // cannot reach the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConsoleKeyTranslator translator;
        EXPECT_EQ(translator.translate(c.key), c.bytes);
    }
}

// Each special key with each modifier combination, as xterm sends them: the
// modifier parameter is 1 + 1 for Shift + 2 for Alt + 4 for Ctrl; in
// application cursor mode the unmodified cursor keys take their SS3 form.
TEST(ConsoleKeys, SpecialKeysCarryTheirModifiersAndFollowTheCursorKeyMode) {
    struct Special {
        const char* name;
        std::uint16_t virtualKey;
        const char* plain;        // no modifier, normal cursor-key mode
        const char* application;  // no modifier, application cursor-key mode
        const char* prefix;       // with modifier m: prefix, m, suffix
        const char* suffix;
    };
    // The prefix and suffix rebuild the modified form. For example, up with Ctrl (parameter 5)
    // must be ESC [1;5A, while plain up is ESC [A.
    const Special keys[] = {
        {"up", 0x26, "\x1b[A", "\x1bOA", "\x1b[1;", "A"},
        {"down", 0x28, "\x1b[B", "\x1bOB", "\x1b[1;", "B"},
        {"right", 0x27, "\x1b[C", "\x1bOC", "\x1b[1;", "C"},
        {"left", 0x25, "\x1b[D", "\x1bOD", "\x1b[1;", "D"},
        {"home", 0x24, "\x1b[H", "\x1bOH", "\x1b[1;", "H"},
        {"end", 0x23, "\x1b[F", "\x1bOF", "\x1b[1;", "F"},
        {"insert", 0x2D, "\x1b[2~", "\x1b[2~", "\x1b[2;", "~"},
        {"delete", 0x2E, "\x1b[3~", "\x1b[3~", "\x1b[3;", "~"},
        {"page up", 0x21, "\x1b[5~", "\x1b[5~", "\x1b[5;", "~"},
        {"page down", 0x22, "\x1b[6~", "\x1b[6~", "\x1b[6;", "~"},
        {"F1", 0x70, "\x1bOP", "\x1bOP", "\x1b[1;", "P"},
        {"F2", 0x71, "\x1bOQ", "\x1bOQ", "\x1b[1;", "Q"},
        {"F3", 0x72, "\x1bOR", "\x1bOR", "\x1b[1;", "R"},
        {"F4", 0x73, "\x1bOS", "\x1bOS", "\x1b[1;", "S"},
        {"F5", 0x74, "\x1b[15~", "\x1b[15~", "\x1b[15;", "~"},
        {"F6", 0x75, "\x1b[17~", "\x1b[17~", "\x1b[17;", "~"},
        {"F7", 0x76, "\x1b[18~", "\x1b[18~", "\x1b[18;", "~"},
        {"F8", 0x77, "\x1b[19~", "\x1b[19~", "\x1b[19;", "~"},
        {"F9", 0x78, "\x1b[20~", "\x1b[20~", "\x1b[20;", "~"},
        {"F10", 0x79, "\x1b[21~", "\x1b[21~", "\x1b[21;", "~"},
        {"F11", 0x7A, "\x1b[23~", "\x1b[23~", "\x1b[23;", "~"},
        {"F12", 0x7B, "\x1b[24~", "\x1b[24~", "\x1b[24;", "~"},
    };
    // parameter is a single char, so it joins the expected text directly between prefix and
    // suffix.
    struct Modifiers {
        const char* name;
        std::uint32_t state;
        char parameter;
    };
    // Left and right Alt and Ctrl are mixed across rows to show that either side counts the same.
    // For shift+alt+ctrl the parameter is 1 + 1 + 2 + 4 = 8.
    const Modifiers modifiers[] = {
        {"shift", shiftPressed, '2'},
        {"alt", leftAltPressed, '3'},
        {"shift+alt", shiftPressed | rightAltPressed, '4'},
        {"ctrl", leftCtrlPressed, '5'},
        {"shift+ctrl", shiftPressed | rightCtrlPressed, '6'},
        {"alt+ctrl", leftAltPressed | leftCtrlPressed, '7'},
        {"shift+alt+ctrl", shiftPressed | leftAltPressed | rightCtrlPressed, '8'},
    };
    for (const Special& k : keys) {
        SCOPED_TRACE(k.name);
        // One translator per key is reused across all modifiers, so each expected string also
        // shows that no call depends on the calls before it.
        ConsoleKeyTranslator translator;
        EXPECT_EQ(translator.translate(key(k.virtualKey, 0)), k.plain);
        // Only the six cursor and Home/End rows change in application mode; the rest keep their
        // plain form.
        EXPECT_EQ(translator.translate(key(k.virtualKey, 0), true), k.application);
        for (const Modifiers& m : modifiers) {
            SCOPED_TRACE(m.name);
            const std::string want = std::string(k.prefix) + m.parameter + k.suffix;
            EXPECT_EQ(translator.translate(key(k.virtualKey, 0, m.state)), want);
            // A modifier makes application mode irrelevant: the same CSI form is expected as in
            // normal mode.
            EXPECT_EQ(translator.translate(key(k.virtualKey, 0, m.state), true), want) << "modified keys keep the CSI form";
        }
    }
}

TEST(ConsoleKeys, TheCursorKeyModeFollowsTheOutput) {
    struct Step {
        const char* output;
        bool application;  // the mode after it
    };
    // One tracker through all the steps, in order.
    const Step steps[] = {
        {"plain text, no sequence", false},
        {"\x1b[?1h", true},
        {"\x1b[1;32mcolour\x1b[0m", true},  // other sequences leave it
        {"\x1b[?1l", false},
        {"\x1b[?1049h\x1b[?1h\x1b=", true},  // vim's start
        {"\x1b[?1049l", true},                // another private mode
        {"\x1b[?12;1l", false},               // 1 within a list
        {"\x1b[?10h", false},                 // 10 is not 1
        {"\x1b[1h", false},                   // not private: ANSI mode 1
        {"\x1b[>1h", false},                  // another private marker
        {"\x1b[?", false},                    // split between two outputs ...
        {"1", false},
        {"h", true},                           // ... and completed
        {"\x1b[?1\x18l", true},              // dropped by CAN
        {"\x1b[?1\x1b[?1l", false},          // a new sequence starts at ESC
        {"\x1b[?1h", true},
        {"\x1b" "c", false},                  // full reset
    };
    // The tracker is kept across steps. The split sequence depends on this, since its ESC [?
    // arrives in one call and its h two calls later.
    CursorKeyModeTracker tracker;
    for (const Step& step : steps) {
        tracker.observe(step.output);
        // The mode is read after every step, so a step that wrongly flips the mode fails there and
        // not only at the end.
        EXPECT_EQ(tracker.application(), step.application) << "after output \"" << step.output << "\"";
    }
    tracker.observe("\x1b[?1h");
    // reset() must return to normal mode even right after application mode was set.
    tracker.reset();
    EXPECT_FALSE(tracker.application());
}

TEST(ConsoleKeys, ASurrogatePairAcrossTwoEventsIsOneCharacter) {
    ConsoleKeyTranslator translator;
    // A high surrogate alone produces no bytes; the translator holds it until the next event.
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
