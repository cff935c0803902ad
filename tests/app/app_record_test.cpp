// The window's record on the way in and out: what Exit writes, what it
// leaves alone, and how a failed save is reported.
#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <vector>

#include "app/app_record.h"
#include "access/stdout_tap.h"
#include "app/config.h"
#include "support/temporary_folder.h"

namespace orvo {
namespace {

using test::readText;
using test::writeText;

constexpr const char* undecodable = "{\"PrivateKey\":\"kept-key\",\"ServerPort\": 22}\n";

Config someConfig() {
    Config config;
    config.PrivateKey = "a-private-key";
    config.ServerIP = "10.0.0.5";
    config.ServerPort = "3389";
    config.Mode = "rdp";
    return config;
}

TEST(AppRecord, AfterSavedSettingsExitWritesAgain) {
    test::TemporaryFolder folder;
    const std::string path = folder.file("config.json");
    writeText(path, undecodable);
    AppRecord record = loadAppRecord(path);

    // A dialog closed without saving changes nothing.
    applySettings(record, someConfig(), false, path);
    EXPECT_TRUE(record.keepFile);
    EXPECT_EQ(readText(path), undecodable);

    applySettings(record, someConfig(), true, path);
    EXPECT_FALSE(record.keepFile);
    EXPECT_EQ(readText(path), encodeConfig(someConfig()));

    // Exit saves the record as it now stands.
    std::filesystem::remove(path);
    gracefulExit(record, path);
    EXPECT_EQ(readText(path), encodeConfig(someConfig()));
}

TEST(AppRecord, WhatExitWritesAfterEachKindOfLoad) {
    struct Case {
        const char* name;
        std::optional<std::string> before;  // none: no file
        bool keepFile;
        std::string after;
    };
    const std::vector<Case> cases = {
        {"no file: the empty record, all seven members", std::nullopt, false,
         R"({"PrivateKey":"","PeerPublicKey":"","Endpoint":"","TunnelIP":"","ServerIP":"","ServerPort":"","Mode":""})"},
        {"a file that loaded, in another spelling: the written form",
         std::string("{ \"privatekey\": \"a-private-key\", \"ServerIP\": \"10.0.0.5\", \"ServerPort\": \"3389\", "
                     "\"Mode\": \"rdp\", \"Other\": 1 }"),
         false, encodeConfig(someConfig())},
        {"a file that failed to decode: left byte for byte", std::string(undecodable), true, undecodable},
        {"an empty file: left as it is", std::string(), true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TemporaryFolder folder;
        const std::string path = folder.file("config.json");
        if (c.before) writeText(path, *c.before);
        AppRecord record = loadAppRecord(path);
        EXPECT_EQ(record.keepFile, c.keepFile);
        if (c.keepFile) EXPECT_EQ(record.config.PrivateKey, "");
        gracefulExit(record, path);
        EXPECT_EQ(readText(path), c.after);
    }
}

TEST(AppRecord, AFailedSaveIsLoggedOnStandardErrorWithDateAndTime) {
    test::TemporaryFolder folder;
    const std::string path = folder.file("no-such-folder/config.json");
    AppRecord record = loadAppRecord(path);
    test::StdoutTap standardError(STDERR_FILENO);
    gracefulExit(record, path);
    const std::string text = standardError.text();
    EXPECT_TRUE(std::regex_match(text, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Error saving configuration: .+\n)")))
        << text;
}

}  // namespace
}  // namespace orvo
