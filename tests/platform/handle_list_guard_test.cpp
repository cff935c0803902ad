// The NtQuerySystemInformation that GetProcAddress hands out, as libgcrypt's
// entropy gatherer looks it up.
#include <gtest/gtest.h>

#include <windows.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

using QuerySystemInformation = LONG(WINAPI*)(ULONG infoClass, PVOID buffer, ULONG size, PULONG returned);

// Information class numbers for the query's first argument. The handle-list class is the one the
// tests expect refused under Wine.
constexpr ULONG kSystemBasicInformation = 0;
constexpr ULONG kSystemHandleInformation = 16;
constexpr LONG kStatusNotImplemented = static_cast<LONG>(0xC0000002L);

HMODULE ntdll() { return GetModuleHandleW(L"ntdll.dll"); }

// Wine's ntdll exports wine_get_version; its presence is how the tests tell Wine from Windows.
bool underWine() { return GetProcAddress(ntdll(), "wine_get_version") != nullptr; }

QuerySystemInformation systemQuery() {
    // Through void*: the two function types differ, which is the point.
    return reinterpret_cast<QuerySystemInformation>(
        reinterpret_cast<void*>(GetProcAddress(ntdll(), "NtQuerySystemInformation")));
}

TEST(HandleListGuard, TheHandleListIsRefusedUnderWineOnly) {
    QuerySystemInformation query = systemQuery();
    ASSERT_NE(query, nullptr);
    std::vector<std::uint8_t> buffer(1 << 20);
    // returned starts nonzero, so a call that never writes it cannot pass the check for 0.
    ULONG returned = 12345;
    const LONG status = query(kSystemHandleInformation, buffer.data(), static_cast<ULONG>(buffer.size()), &returned);
    if (underWine()) {
        EXPECT_EQ(status, kStatusNotImplemented);
        EXPECT_EQ(returned, 0u);
    } else {
        EXPECT_NE(status, kStatusNotImplemented);
    }
}

// The page size in the answer is compared with GetSystemInfo's, so an answer not produced by the
// system would show a mismatch.
TEST(HandleListGuard, OtherClassesAreAnsweredByTheSystem) {
    QuerySystemInformation query = systemQuery();
    ASSERT_NE(query, nullptr);
    // SYSTEM_BASIC_INFORMATION is 64 bytes on x64; its page size is at 8.
    std::array<std::uint8_t, 64> basic{};
    ULONG returned = 0;
    ASSERT_EQ(query(kSystemBasicInformation, basic.data(), static_cast<ULONG>(basic.size()), &returned), 0);
    EXPECT_EQ(returned, basic.size());
    ULONG pageSize = 0;
    std::memcpy(&pageSize, basic.data() + 8, sizeof pageSize);
    SYSTEM_INFO info{};
    GetSystemInfo(&info);
    EXPECT_EQ(pageSize, info.dwPageSize);
}

// The same name must resolve to the same address twice, and an absent name must still yield
// nullptr.
TEST(HandleListGuard, OtherLookupsAreUnchanged) {
    EXPECT_EQ(GetProcAddress(ntdll(), "NtClose"), GetProcAddress(ntdll(), "NtClose"));
    EXPECT_NE(GetProcAddress(ntdll(), "NtClose"), nullptr);
    EXPECT_EQ(GetProcAddress(ntdll(), "orvo-no-such-export"), nullptr);
    // By ordinal, as well as by name.
    HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
    // MAKEINTRESOURCEA(1) passes ordinal 1 in place of a name pointer.
    EXPECT_NE(GetProcAddress(kernel32, MAKEINTRESOURCEA(1)), nullptr);
}

}  // namespace
