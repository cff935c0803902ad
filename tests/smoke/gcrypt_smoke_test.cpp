#include <gtest/gtest.h>

#include <gcrypt.h>

#include <cstdint>
#include <string>

#include "core/crypto_init.h"

namespace {

std::string toHex(const unsigned char* data, std::size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < size; ++i) {
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 15]);
    }
    return out;
}

void fromHex(const char* hex, unsigned char* out) {
    for (std::size_t i = 0; hex[2 * i] != 0; ++i) {
        out[i] = static_cast<unsigned char>(std::stoi(std::string(hex + 2 * i, 2), nullptr, 16));
    }
}

TEST(GcryptSmoke, InitializedOnceByUs) {
    ASSERT_TRUE(orvo::initCrypto());
    ASSERT_TRUE(orvo::initCrypto());
    EXPECT_TRUE(gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P));
}

TEST(GcryptSmoke, X25519Rfc7748Vector) {
    ASSERT_TRUE(orvo::initCrypto());
    unsigned char scalar[32], point[32], result[32];
    fromHex("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4", scalar);
    fromHex("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c", point);
    ASSERT_EQ(gcry_ecc_mul_point(GCRY_ECC_CURVE25519, result, scalar, point), 0u);
    EXPECT_EQ(toHex(result, 32), "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");
}

}  // namespace
