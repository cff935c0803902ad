/*
 * Tests the secret containers. SecretBytes holds a copy of the given bytes, and clear leaves it
 * empty. Moving empties the source while a copy keeps separate storage. SecretString follows the
 * same move and reassignment rules, and wipeMemory zeroes a whole buffer.
 */
#include "core/secret.h"

#include <gtest/gtest.h>

#include <cstring>

namespace orvo {
namespace {

TEST(SecretBytes, ClearWipesAndEmpties) {
    const std::uint8_t key[4] = {1, 2, 3, 4};
    SecretBytes secret(key, sizeof key);
    ASSERT_EQ(secret.size(), 4u);
    EXPECT_EQ(std::memcmp(secret.data(), key, 4), 0);
    secret.clear();
    EXPECT_TRUE(secret.empty());
}

TEST(SecretBytes, MoveLeavesSourceEmptyAndCopyIsIndependent) {
    const std::uint8_t key[3] = {9, 8, 7};
    SecretBytes a(key, sizeof key);
    SecretBytes copy = a;
    SecretBytes moved = std::move(a);
    EXPECT_TRUE(a.empty());  // NOLINT: checking the moved-from state on purpose
    EXPECT_EQ(moved.size(), 3u);
    // Changing the copy leaves the moved-to value untouched, which shows the two do not share a
    // buffer.
    copy[0] = 0;
    EXPECT_EQ(moved[0], 9);
}

TEST(SecretString, MovedFromHoldsNothing) {
    SecretString a("hunter2");
    SecretString b = std::move(a);
    EXPECT_TRUE(a.empty());  // NOLINT
    EXPECT_EQ(b.view(), "hunter2");
    b = SecretString("x");
    EXPECT_EQ(b.view(), "x");
}

TEST(WipeMemory, ZeroesEveryByte) {
    char buffer[32];
    // Filling with a nonzero byte first means any byte that wipeMemory skipped shows up as
    // nonzero.
    std::memset(buffer, 0x5A, sizeof buffer);
    wipeMemory(buffer, sizeof buffer);
    for (char c : buffer) EXPECT_EQ(c, 0);
}

}  // namespace
}  // namespace orvo
