#include "shell/host_key_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "shell/shell_bed_support.h"

namespace orvo {
namespace {

const HostKey ed25519{"ssh-ed25519", "AAAAC3NzaC1lZDI1NTE5AAAAIOc6Ydl0yfjUVAXm8Bjw0t1gIKaO4aO0wdNSn8KJ1Ka0"};
const HostKey otherEd25519{"ssh-ed25519", "AAAAC3NzaC1lZDI1NTE5AAAAIJyJ5x5Oa4I1dTCCOHFA9GtzsoRzshSkWe7EYjbq1xZ4"};
const HostKey ecdsa{"ecdsa-sha2-nistp256", "AAAAE2VjZHNhLXNoYTItbmlzdHAyNTYAAAAIbmlzdHAyNTYAAABBBEmK"};

class HostKeyStore : public testing::Test {
protected:
    void SetUp() override {
        path_ = folder_.path() + "/known_hosts";
        setHostKeyStorePath(path_);
    }
    void TearDown() override { setHostKeyStorePath(""); }
    void write(const std::string& text) {
        std::ofstream(path_, std::ios::binary) << text;
    }
    std::string contents() const { return test::readText(path_); }

    test::TemporaryFolder folder_;
    std::string path_;
};

TEST_F(HostKeyStore, TheFirstKeyIsRecordedOwnerOnlyAndThenAccepted) {
    ASSERT_TRUE(checkHostKey("10.77.0.1", ed25519));
    EXPECT_EQ(contents(), "10.77.0.1 " + ed25519.type + " " + ed25519.data + "\n");
#ifndef _WIN32
    EXPECT_EQ(std::filesystem::status(path_).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
#endif
    ASSERT_TRUE(checkHostKey("10.77.0.1", ed25519));
    EXPECT_EQ(contents(), "10.77.0.1 " + ed25519.type + " " + ed25519.data + "\n");
}

// What an existing file holds, and what a login presenting ed25519 to
// 10.77.0.1 must find.
struct Case {
    const char* name;
    std::string file;
    bool accepted;
    bool recorded;  // a line for 10.77.0.1 is appended
};

TEST_F(HostKeyStore, LookupIsByTheServerAddressAloneAndComparesTypeAndKey) {
    const std::string mine = ed25519.type + " " + ed25519.data;
    const Case cases[] = {
        {"equal entry", "10.77.0.1 " + mine + "\n", true, false},
        {"equal entry in a name list, with comment", "host.example,10.77.0.1 " + mine + " a comment\n", true, false},
        {"no trailing line feed", "10.77.0.9 " + mine, true, true},
        {"other key of the same type", "10.77.0.1 " + otherEd25519.type + " " + otherEd25519.data + "\n", false, false},
        {"key of another type", "10.77.0.1 " + ecdsa.type + " " + ecdsa.data + "\n", false, false},
        {"same key data under another type", "10.77.0.1 ssh-rsa " + ed25519.data + "\n", false, false},
        {"only the address with a port", "[10.77.0.1]:22 " + otherEd25519.type + " " + otherEd25519.data + "\n", true, true},
        {"an address that only starts the same", "10.77.0.10 " + otherEd25519.type + " " + otherEd25519.data + "\n", true, true},
        {"comments, blank lines, hashed names and markers never match",
         "# 10.77.0.1 " + otherEd25519.type + " x\n\n|1|abc|def " + otherEd25519.type + " x\n@revoked 10.77.0.1 " + otherEd25519.type + " x\n",
         true, true},
        {"one equal entry among several", "10.77.0.1 " + ecdsa.type + " " + ecdsa.data + "\n10.77.0.1 " + mine + "\n", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write(c.file);
        auto checked = checkHostKey("10.77.0.1", ed25519);
        EXPECT_EQ(bool(checked), c.accepted);
        if (!c.accepted) {
            EXPECT_EQ(checked.error().message, "host key of 10.77.0.1 has changed");
        }
        std::string expected = c.file;
        if (c.recorded) {
            if (!expected.empty() && expected.back() != '\n') expected += '\n';
            expected += "10.77.0.1 " + mine + "\n";
        }
        EXPECT_EQ(contents(), expected);
    }
}

TEST_F(HostKeyStore, ANameThatWouldBreakTheLineFormatIsRefused) {
    for (const char* bad : {"", "10.77.0.1 evil", "a,b", "*", "host\nssh-ed25519"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(checkHostKey(bad, ed25519));
    }
    EXPECT_FALSE(std::filesystem::exists(path_));
}

#ifndef _WIN32
TEST_F(HostKeyStore, AnUnreadableStoreIsAnErrorAndIsNotReplaced) {
    std::filesystem::create_directory(path_);  // a folder where the file should be
    EXPECT_FALSE(checkHostKey("10.77.0.1", ed25519));
    EXPECT_TRUE(std::filesystem::is_directory(path_));
}
#endif

TEST(HostKeyStorePath, TheDefaultIsOurFileInTheUsersFolder) {
    setHostKeyStorePath("");
    auto path = hostKeyStorePath();
    ASSERT_TRUE(path) << path.error().message;
#ifdef _WIN32
    EXPECT_NE(path->find("\\OrvoTunnel\\known_hosts"), std::string::npos) << *path;
#else
    EXPECT_NE(path->find("/.config/orvo-tunnel/known_hosts"), std::string::npos) << *path;
#endif
}

}  // namespace
}  // namespace orvo
