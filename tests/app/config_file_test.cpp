/*
 * Tests reading and saving the config file on disk. Each test gets its own new folder under the
 * system temporary directory, writes or saves config.json there, and compares the raw bytes read
 * back with the exact written form. The tests cover a round trip, replacing longer old content,
 * refusing bad files and anything that is not a regular file, failing to save into a missing
 * folder, and owner-only access (mode 0600 on POSIX, a protected one-entry DACL on Windows). They
 * also check that a failed write leaves the old file intact, with no extra file left in the
 * folder.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <vector>

#include "app/config.h"
#include "platform/files.h"

#ifdef _WIN32
#include <windows.h>
#include <aclapi.h>
#include "platform/win32/owner_only.h"
#include "platform/win32/wide.h"
#else
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <csignal>
#endif

namespace orvo {
namespace {

namespace fs = std::filesystem;

// SetUp must run before any helper, because path_ is built from dir_.
class ConfigFile : public testing::Test {
protected:
    void SetUp() override {
        std::random_device random;
        // A random suffix keeps runs that happen at the same time, or one after another, out of
        // each other's folders.
        dir_ = fs::temp_directory_path() / ("orvo-config-" + std::to_string(random()));
        fs::create_directories(dir_);
        path_ = (dir_ / "config.json").string();
    }
    void TearDown() override {
        std::error_code ignored;
        // The error_code overload is used so that a failed cleanup cannot throw out of TearDown.
        fs::remove_all(dir_, ignored);
    }
    void writeRaw(const std::string& bytes) {
        // Opening with trunc drops any earlier content, and binary mode keeps the bytes exactly as
        // given on every platform.
        std::ofstream out(path_, std::ios::binary | std::ios::trunc);
        out << bytes;
    }
    std::string readRaw() {
        auto data = readWholeFile(path_, 1 << 24);
        // The placeholder text cannot equal any encoded record, so a failed read shows up as a
        // visible mismatch rather than as an empty string.
        return data ? *data : std::string("<unreadable>");
    }
    std::size_t filesInFolder() {
        // Counts every entry in the folder, config.json included, so 1 means the save left no
        // other file behind.
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()));
    }

    fs::path dir_;
    std::string path_;
};

TEST_F(ConfigFile, MissingFileIsAnError) {
    auto loaded = loadConfig(path_);
    EXPECT_FALSE(loaded);
}

TEST_F(ConfigFile, SaveThenLoadGivesTheSameRecordAndExactBytes) {
    Config config{"a2V5", "cGVlcg==", "198.51.100.7:51820", "10.9.0.2", "<srv>", "3389", "rdp"};
    ASSERT_TRUE(saveConfig(config, path_));
    EXPECT_EQ(readRaw(),
              R"({"PrivateKey":"a2V5","PeerPublicKey":"cGVlcg==","Endpoint":"198.51.100.7:51820","TunnelIP":"10.9.0.2",)"
              R"("ServerIP":"\u003csrv\u003e","ServerPort":"3389","Mode":"rdp"})");
    auto loaded = loadConfig(path_);
    ASSERT_TRUE(loaded) << loaded.error().message;
    EXPECT_EQ(*loaded, config);
    EXPECT_EQ(filesInFolder(), 1u) << "no temporary file may be left behind";
}

TEST_F(ConfigFile, SaveReplacesLongerOldContent) {
    // The old content is 5002 bytes, far longer than the encoding of an empty record. An exact
    // match therefore shows the file was replaced whole, with no old tail left after the new
    // bytes.
    writeRaw(std::string(5000, ' ') + "{}");
    ASSERT_TRUE(saveConfig(Config{}, path_));
    EXPECT_EQ(readRaw(), encodeConfig(Config{}));
}

TEST_F(ConfigFile, BadFilesGiveAnErrorNeverACrash) {
    // These bytes must each make loadConfig fail: an empty file, raw binary, a member holding a
    // number, and a string of 3 << 20 (3145728) characters.
    const std::pair<const char*, std::string> cases[] = {
        {"empty", ""},
        {"binary", std::string("\x7f" "ELF\x00\x00\x01\xff\xfe", 9)},
        {"number member", R"({"PrivateKey":12})"},
        {"huge", "{\"x\":\"" + std::string(3 << 20, 'a') + "\"}"},
    };
    for (const auto& [name, bytes] : cases) {
        writeRaw(bytes);
        EXPECT_FALSE(loadConfig(path_)) << name;
    }
}

// Only a regular file is read; anything else behind the name is refused at
// once, without waiting on it (a named pipe with no writer would wait for
// ever).
TEST_F(ConfigFile, WhatIsNotARegularFileIsRefusedWithoutWaiting) {
#ifdef _WIN32
    // NUL is the Windows device name, which is not a regular file.
    const std::vector<std::string> paths = {"NUL"};
#else
    // The config path becomes a named pipe with no writer. The other paths are a character device
    // and the test folder itself.
    ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
    const std::vector<std::string> paths = {path_, "/dev/null", dir_.string()};
#endif
    for (const auto& path : paths) {
        SCOPED_TRACE(path);
        // The read runs on its own thread, so a read that blocks shows up as a timeout instead of
        // hanging the whole test run.
        auto loading = std::async(std::launch::async, [&] { return readWholeFile(path, 1 << 20); });
        if (loading.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            ADD_FAILURE() << "still waiting";
#ifndef _WIN32
            // A writer that comes and goes lets the waiting open return.
            const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
            // A write-only open with O_NONBLOCK fails when no reader is waiting, so the descriptor
            // is closed only when the open succeeded.
            if (writer >= 0) ::close(writer);
#endif
        }
        // get() waits for the read to finish, and every path must give an error.
        EXPECT_FALSE(loading.get());
    }
}

TEST_F(ConfigFile, SaveIntoMissingFolderFails) {
    // The parent folder does not exist, and the save must not create it.
    EXPECT_FALSE(saveConfig(Config{}, (dir_ / "no-such-folder" / "config.json").string()));
}

#ifndef _WIN32
TEST_F(ConfigFile, FileIsOwnerOnlyEvenIfItWasWiderBefore) {
    writeRaw("{}");
    // Widening the existing file first shows that the save narrows the mode of a file that already
    // exists.
    ASSERT_EQ(::chmod(path_.c_str(), 0666), 0);
    ASSERT_TRUE(saveConfig(Config{.PrivateKey = "secret"}, path_));
    struct stat st{};
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    fs::remove(path_);
    // With no umask, the created file gets exactly the mode the save asks for, so 0600 comes from
    // the save itself. The umask is process-wide, so it is restored straight after the save.
    const mode_t old = ::umask(0);
    ASSERT_TRUE(saveConfig(Config{}, path_));
    ::umask(old);
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ConfigFile, FailedWriteLeavesTheOldFileIntact) {
    Config old{.PrivateKey = "old-key", .Mode = "ssh"};
    ASSERT_TRUE(saveConfig(old, path_));
    const std::string before = readRaw();

    // A file size limit makes the write itself fail part-way.
    struct rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Writing past RLIMIT_FSIZE raises SIGXFSZ, which by default ends the process. Ignoring the
    // signal turns the overrun into a failed write.
    auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    // A 16-byte limit is well below the encoding of a 200-character key, so the new content cannot
    // be written in full.
    small.rlim_cur = 16;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    Status result = saveConfig(Config{.PrivateKey = std::string(200, 'n')}, path_);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previousHandler);

    EXPECT_FALSE(result);
    EXPECT_EQ(readRaw(), before);
    // The old bytes are unchanged and only config.json is present, so nothing partly written
    // survives.
    EXPECT_EQ(filesInFolder(), 1u);
}
#else
// Checks a DACL: protected (nothing inherited) with exactly one ACE that
// allows the current user.
void expectOwnerOnly(PACL dacl, SECURITY_DESCRIPTOR_CONTROL control) {
    // A protected DACL takes no entries by inheritance from the parent folder.
    EXPECT_TRUE(control & SE_DACL_PROTECTED);
    auto user = currentUserSid();
    ASSERT_TRUE(user);
    ASSERT_NE(dacl, nullptr);
    ASSERT_EQ(dacl->AceCount, 1);
    void* ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, 0, &ace));
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    // The mask is tested with AND, so extra rights beyond FILE_ALL_ACCESS would still pass.
    EXPECT_EQ(allowed->Mask & FILE_ALL_ACCESS, static_cast<DWORD>(FILE_ALL_ACCESS));
    // The SID is stored inline in the ACE, starting at SidStart.
    EXPECT_TRUE(EqualSid(reinterpret_cast<PSID>(&allowed->SidStart), user->data()));
}

bool runningUnderWine() {
    // ntdll exports wine_get_version only under Wine, so GetProcAddress returns null on Windows
    // itself.
    return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

TEST(OwnerOnlySecurity, DescriptorGrantsTheCurrentUserAlone) {
    auto security = makeOwnerOnlySecurity();
    ASSERT_TRUE(security) << security.error().message;
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    ASSERT_TRUE(GetSecurityDescriptorDacl((*security)->descriptor(), &present, &dacl, &defaulted));
    EXPECT_TRUE(present);
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ASSERT_TRUE(GetSecurityDescriptorControl((*security)->descriptor(), &control, &revision));
    expectOwnerOnly(dacl, control);
}

TEST_F(ConfigFile, FileHasAProtectedDaclForTheCurrentUserOnly) {
    ASSERT_TRUE(saveConfig(Config{.PrivateKey = "secret"}, path_));
    if (runningUnderWine()) {
        // Wine keeps no security descriptors on files; it makes one up from
        // the Unix mode bits, so only real Windows can show the DACL.
        GTEST_SKIP() << "Wine does not store file security descriptors";
    }
    // READ_CONTROL is the only access needed to read the file's security information.
    HANDLE file = CreateFileW(widen(path_).c_str(), READ_CONTROL, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // The system allocates the descriptor, and dacl points inside it, so dacl may only be used
    // before LocalFree releases it.
    const DWORD rc = GetSecurityInfo(file, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr, &descriptor);
    CloseHandle(file);
    ASSERT_EQ(rc, static_cast<DWORD>(ERROR_SUCCESS));
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ASSERT_TRUE(GetSecurityDescriptorControl(descriptor, &control, &revision));
    expectOwnerOnly(dacl, control);
    LocalFree(descriptor);
}
#endif

}  // namespace
}  // namespace orvo
