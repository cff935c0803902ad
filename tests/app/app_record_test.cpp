// The window's record on the way in and out: what Exit writes, what it
// leaves alone, and how a failed save is reported.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include <functional>
#include <optional>
#include <regex>
#include <vector>

#include "app/app_record.h"
#include "app/config.h"
#include "support/temporary_folder.h"
#ifndef _WIN32
#include "access/stdout_tap.h"
#endif

namespace orvo {
namespace {

using test::readText;
using test::writeText;

constexpr const char* undecodable = "{\"PrivateKey\":\"kept-key\",\"ServerPort\": 22}\n";

// What the call wrote on standard error. The Windows build writes through
// the process's standard handle, which a C runtime descriptor does not
// reach, so it is swapped there.
std::string standardErrorOf(const std::function<void()>& call, const std::string& file) {
#ifdef _WIN32
    HANDLE caught = CreateFileA(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0, nullptr);
    HANDLE saved = GetStdHandle(STD_ERROR_HANDLE);
    SetStdHandle(STD_ERROR_HANDLE, caught);
    call();
    SetStdHandle(STD_ERROR_HANDLE, saved);
    CloseHandle(caught);
    return readText(file);
#else
    (void)file;
    test::StdoutTap tap(STDERR_FILENO);
    call();
    return tap.text();
#endif
}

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
        if (c.keepFile) {
            EXPECT_EQ(record.config.PrivateKey, "");
        }
        gracefulExit(record, path);
        EXPECT_EQ(readText(path), c.after);
    }
}

TEST(AppRecord, AFailedSaveIsLoggedOnStandardErrorWithDateAndTime) {
    test::TemporaryFolder folder;
    const std::string path = folder.file("no-such-folder/config.json");
    AppRecord record = loadAppRecord(path);
    const std::string text = standardErrorOf([&] { gracefulExit(record, path); }, folder.file("stderr.txt"));
    EXPECT_TRUE(std::regex_match(text, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Error saving configuration: .+\n)")))
        << text;
}

}  // namespace
}  // namespace orvo
