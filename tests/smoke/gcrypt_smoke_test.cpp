/*
 * Checks that initCrypto can be called twice and leaves libgcrypt marked as initialized, and that
 * a Curve25519 point multiplication through libgcrypt turns a fixed scalar and point into an
 * expected fixed result, compared as hex.
 */
#include <gtest/gtest.h>

#include <gcrypt.h>

#include <cstdint>
#include <string>

#include "core/crypto_init.h"
#include "wireguard/hex.h"

namespace {

using orvo::wg::test::fromHex;
using orvo::wg::test::toHex;

TEST(GcryptSmoke, InitializedOnceByUs) {
    ASSERT_TRUE(orvo::initCrypto());
    // The second call must succeed as well, so initialization has to be repeatable.
    ASSERT_TRUE(orvo::initCrypto());
    EXPECT_TRUE(gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P));
}

TEST(GcryptSmoke, X25519Rfc7748Vector) {
    ASSERT_TRUE(orvo::initCrypto());
    const auto scalar = fromHex("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4");
    const auto point = fromHex("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c");
    unsigned char result[32];
    // A zero error code means success; the 32-byte product is written into result.
    ASSERT_EQ(gcry_ecc_mul_point(GCRY_ECC_CURVE25519, result, scalar.data(), point.data()), 0u);
    EXPECT_EQ(toHex(result, 32), "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");
}

}  // namespace
