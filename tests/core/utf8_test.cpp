/*
 * Runs a table of byte strings through replaceInvalidUtf8. Well-formed one-, two- and four-byte
 * sequences must pass through unchanged. Each byte of an invalid sequence must become its own fffd
 * sequence.
 */
#include "core/utf8.h"

#include <gtest/gtest.h>

namespace orvo {
namespace {

struct Utf8Case {
    const char* name;
    std::string input;
    std::string expected;
};

TEST(Utf8, ReplacesEachInvalidByte) {
    const std::string fffd = "\xEF\xBF\xBD";
    // Overlong, surrogate and out-of-range cases expect one replacement per input byte rather than
    // one per sequence; a sequence cut off at the end gives one per byte present.
    const Utf8Case cases[] = {
        {"ascii", "abc", "abc"},
        {"two-byte", "\xC3\xA9", "\xC3\xA9"},
        {"four-byte", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"lone continuation", "a\x80" "b", "a" + fffd + "b"},
        {"overlong slash", "\xC0\xAF", fffd + fffd},
        {"surrogate", "\xED\xA0\x80", fffd + fffd + fffd},
        {"above U+10FFFF", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
        {"truncated at end", "x\xE2\x82", "x" + fffd + fffd},
        {"0xFF", "\xFF", fffd},
    };
    for (const auto& c : cases) {
        // The case name in the failure message identifies which row failed.
        EXPECT_EQ(replaceInvalidUtf8(c.input), c.expected) << c.name;
    }
}

}  // namespace
}  // namespace orvo
