/*
 * Tests Config's JSON written form and its reader. encodeConfig must produce exact bytes: the
 * seven members in fixed order, the preshared key last and only when it is set, and fixed
 * escaping. decodeConfig must accept keys in any case, let a later duplicate win, ignore unknown
 * members, and refuse anything that is not an object whose members are strings or null. Several
 * tests pass a record through both functions, so a change on one side that the other cannot read
 * fails here.
 */
#include "app/config.h"

#include <gtest/gtest.h>

#include <string>

namespace orvo {
namespace {

Config sampleConfig() {
    // The values are in member order, PrivateKey through Mode, and are treated as opaque strings.
    return Config{"cHJpdmF0ZQ==", "cHVibGlj", "192.0.2.1:51820", "10.0.0.2", "10.0.0.1", "22", "ssh"};
}

TEST(ConfigWrittenForm, EmptyRecordHasAllSevenMembersInOrder) {
    EXPECT_EQ(encodeConfig(Config{}),
              R"({"PrivateKey":"","PeerPublicKey":"","Endpoint":"","TunnelIP":"","ServerIP":"","ServerPort":"","Mode":""})");
}

// The preshared key is an eighth member written after the seven, and only
// when there is one; it reads back by key like the others.
TEST(ConfigWrittenForm, PresharedKeyOnlyWhenThereIsOne) {
    Config config = sampleConfig();
    const std::string seven =
        R"({"PrivateKey":"cHJpdmF0ZQ==","PeerPublicKey":"cHVibGlj","Endpoint":"192.0.2.1:51820","TunnelIP":"10.0.0.2",)"
        R"("ServerIP":"10.0.0.1","ServerPort":"22","Mode":"ssh"})";
    EXPECT_EQ(encodeConfig(config), seven);
    config.PresharedKey = "cHNr";
    // The expected form drops the closing brace of the seven-member form and appends the eighth
    // member, so PresharedKey comes after Mode.
    EXPECT_EQ(encodeConfig(config), seven.substr(0, seven.size() - 1) + R"(,"PresharedKey":"cHNr"})");
    auto decoded = decodeConfig(encodeConfig(config));
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_EQ(*decoded, config);
    // PresharedKey is matched regardless of case, like the seven members.
    auto folded = decodeConfig(R"({"presharedkey":"eA=="})");
    ASSERT_TRUE(folded);
    EXPECT_EQ(folded->PresharedKey, "eA==");
}

TEST(ConfigWrittenForm, EscapesByteForByte) {
    struct Case {
        const char* name;
        std::string value;
        std::string written;
    };
    const Case cases[] = {
        {"html characters", "<a&b>", R"(\u003ca\u0026b\u003e)"},
        {"quote and backslash", "a\"b\\c", R"(a\"b\\c)"},
        {"short control escapes", "\b\f\n\r\t", R"(\b\f\n\r\t)"},
        {"other control characters", std::string("\x01\x1f", 2), R"(\u0001\u001f)"},
        {"nul", std::string("a\0b", 3), R"(a\u0000b)"},
        {"valid UTF-8 kept", "gr\xC3\xBC\xC3\x9F \xE2\x82\xAC", "gr\xC3\xBC\xC3\x9F \xE2\x82\xAC"},
        {"invalid UTF-8 replaced", "a\xFF" "b\xC3", R"(a\ufffdb\ufffd)"},
        {"slash and DEL kept", "/\x7f", "/\x7f"},
    };
    for (const auto& c : cases) {
        Config config;
        config.ServerIP = c.value;
        const std::string expected = R"({"PrivateKey":"","PeerPublicKey":"","Endpoint":"","TunnelIP":"","ServerIP":")" +
                                     c.written + R"(","ServerPort":"","Mode":""})";
        EXPECT_EQ(encodeConfig(config), expected) << c.name;
    }
}

TEST(ConfigWrittenForm, RoundTripsThroughTheReader) {
    Config config = sampleConfig();
    config.ServerIP = "<host> & \"more\"\n\x01 \xC3\xA9";
    auto decoded = decodeConfig(encodeConfig(config));
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_EQ(*decoded, config);

    Config invalid;
    invalid.Mode = "x\xFFy";
    auto replaced = decodeConfig(encodeConfig(invalid));
    ASSERT_TRUE(replaced);
    EXPECT_EQ(replaced->Mode, "x\xEF\xBF\xBDy");
}

struct ReadCase {
    const char* name;
    std::string json;
    Config expected;
};

TEST(ConfigReadForm, AcceptedDocuments) {
    // Keys match without regard to case, including the Kelvin sign as k. A key whose last
    // character only looks similar does not match, so its value "no" is dropped. A later member
    // overwrites an earlier one, but a later null does not clear a value already set. A surrogate
    // pair escape becomes one four-byte UTF-8 character.
    const ReadCase cases[] = {
        {"full record", encodeConfig(sampleConfig()), sampleConfig()},
        {"empty object", "{}", Config{}},
        {"lower-case key", R"({"privatekey":"k"})", Config{.PrivateKey = "k"}},
        {"mixed-case key", R"({"tunnelip":"10.1.1.1","MODE":"rdp"})", Config{.TunnelIP = "10.1.1.1", .Mode = "rdp"}},
        {"Kelvin sign folds to k", "{\"PrivateKe\xE2\x80\xA6\":\"no\",\"Private\xE2\x84\xAA" "ey\":\"k\"}",
         Config{.PrivateKey = "k"}},
        {"unknown members ignored", R"({"Extra":{"deep":[1,2,{"x":null}]},"Other":5,"Mode":"browser"})",
         Config{.Mode = "browser"}},
        {"later duplicate wins", R"({"Mode":"ssh","Mode":"rdp"})", Config{.Mode = "rdp"}},
        {"later case-insensitive duplicate wins", R"({"Mode":"ssh","mode":"rdp"})", Config{.Mode = "rdp"}},
        {"null leaves field empty", R"({"Endpoint":null})", Config{}},
        {"null after a value changes nothing", R"({"Endpoint":"a:1","Endpoint":null})", Config{.Endpoint = "a:1"}},
        {"white space around", " \n\t{ \"ServerPort\" : \"22\" }\r\n ", Config{.ServerPort = "22"}},
        {"unicode escapes", R"({"ServerIP":"\u003c\u00e9\ud83d\ude00"})", Config{.ServerIP = "<\xC3\xA9\xF0\x9F\x98\x80"}},
        {"invalid UTF-8 inside a string", "{\"Mode\":\"a\xFF\"}", Config{.Mode = "a\xEF\xBF\xBD"}},
    };
    for (const auto& c : cases) {
        // ASSERT stops at the first refused case, and the case name says which one it was.
        auto decoded = decodeConfig(c.json);
        ASSERT_TRUE(decoded) << c.name << ": " << decoded.error().message;
        EXPECT_EQ(*decoded, c.expected) << c.name;
    }
}

TEST(ConfigReadForm, RefusedDocuments) {
    // Type checks apply to keys matched without regard to case too. Deep nesting is refused both
    // at the top level and inside a member the reader would otherwise skip.
    const std::pair<const char*, std::string> cases[] = {
        {"empty file", ""},
        {"only blanks", "   \n"},
        {"not JSON", "PrivateKey=abc"},
        {"truncated", R"({"Mode":"ssh")"},
        {"trailing garbage", R"({"Mode":"ssh"} x)"},
        {"array", R"(["Mode","ssh"])"},
        {"string", R"("ssh")"},
        {"number", "42"},
        {"top-level null", "null"},
        {"number member", R"({"ServerPort":22})"},
        {"boolean member", R"({"Mode":true})"},
        {"object member", R"({"Endpoint":{"host":"a"}})"},
        {"array member", R"({"TunnelIP":["10.0.0.2"]})"},
        {"case-insensitive number member", R"({"serverport":22})"},
        {"binary", std::string("\x00\x01\x02\xff{", 5)},
        {"control character in string", "{\"Mode\":\"a\nb\"}"},
        {"deep nesting", std::string(200000, '[')},
        {"deep nesting in an unknown member", "{\"x\":" + std::string(20000, '[') + std::string(20000, ']') + "}"},
    };
    for (const auto& [name, json] : cases) {
        auto decoded = decodeConfig(json);
        EXPECT_FALSE(decoded) << name;
        if (!decoded) {
            // Every refusal must carry a message that is not empty.
            EXPECT_FALSE(decoded.error().message.empty()) << name;
        }
    }
}

TEST(ConfigReadForm, ModerateNestingInUnknownMemberIsFine) {
    // 500 levels are accepted where 20000 are refused, so the reader's depth bound lies between
    // the two. Mode after the nested member must still be read.
    const std::string json = "{\"x\":" + std::string(500, '[') + std::string(500, ']') + ",\"Mode\":\"rdp\"}";
    auto decoded = decodeConfig(json);
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_EQ(decoded->Mode, "rdp");
}

}  // namespace
}  // namespace orvo
