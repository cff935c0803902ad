// Known-answer tests for the engine's primitives over libgcrypt.
#include "wireguard/crypto.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "core/crypto_init.h"
#include "hex.h"
#include "wireguard/engine_core.h"

namespace orvo::wg {
namespace {

using test::fromHex;
using test::toHex;

class CryptoTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(initCrypto()); }
};

Bytes text(const char* s) { return Bytes(reinterpret_cast<const std::uint8_t*>(s), std::char_traits<char>::length(s)); }

const char* const kSunscreen =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be it.";

struct X25519Case {
    const char* name;
    const char* scalar;
    const char* point;
    const char* result;
};

TEST_F(CryptoTest, X25519KnownAnswers) {
    const X25519Case cases[] = {
        {"RFC 7748 5.2 #1", "a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
         "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
         "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
        {"RFC 7748 5.2 #2 (top bit of u set)", "4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
         "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
         "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
        {"RFC 7748 6.1 Alice public", "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
         "0900000000000000000000000000000000000000000000000000000000000000",
         "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"},
        {"RFC 7748 6.1 Bob public", "5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
         "0900000000000000000000000000000000000000000000000000000000000000",
         "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"},
        {"RFC 7748 6.1 Alice shared", "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
         "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f",
         "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
        {"RFC 7748 6.1 Bob shared", "5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
         "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a",
         "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::uint8_t out[32];
        ASSERT_TRUE(x25519(out, fromHex(c.scalar).data(), fromHex(c.point).data()));
        EXPECT_EQ(toHex(out, 32), c.result);
    }
    std::uint8_t pub[32];
    ASSERT_TRUE(x25519Public(pub, fromHex(cases[2].scalar).data()));
    EXPECT_EQ(toHex(pub, 32), cases[2].result);
}

TEST_F(CryptoTest, X25519RefusesLowOrderPoints) {
    // Points of small order give an all-zero shared secret, which libgcrypt
    // reports as success.
    const char* const lowOrder[] = {
        "0000000000000000000000000000000000000000000000000000000000000000",
        "0100000000000000000000000000000000000000000000000000000000000000",
        "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
        "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
        "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    };
    const auto scalar = fromHex("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4");
    for (const char* point : lowOrder) {
        SCOPED_TRACE(point);
        std::uint8_t out[32];
        EXPECT_FALSE(x25519(out, scalar.data(), fromHex(point).data()));
        EXPECT_TRUE(isAllZero(out, 32));
    }
}

TEST_F(CryptoTest, ChaCha20Poly1305Rfc8439Section282) {
    const auto key = fromHex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
    const auto nonce = fromHex("070000004041424344454647");
    const auto ad = fromHex("50515253c0c1c2c3c4c5c6c7");
    const std::string expected =
        "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b"
        "1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
        "3ff4def08e4b7a9de576d26586cec64b6116"
        "1ae10b594f09e26a7e902ecbd0600691";
    const Bytes plain = text(kSunscreen);
    std::vector<std::uint8_t> sealed(plain.size() + kTagLen);
    ASSERT_TRUE(aeadSealWithNonce(sealed.data(), plain, key.data(), nonce.data(), ad));
    EXPECT_EQ(toHex(sealed), expected);

    std::vector<std::uint8_t> opened(plain.size());
    ASSERT_TRUE(aeadOpenWithNonce(opened.data(), sealed, key.data(), nonce.data(), ad));
    EXPECT_EQ(std::string(opened.begin(), opened.end()), kSunscreen);

    // Any flipped bit, in the text, the tag or the associated data, fails.
    for (std::size_t at : {std::size_t{0}, plain.size() - 1, plain.size(), sealed.size() - 1}) {
        auto bad = sealed;
        bad[at] ^= 1;
        EXPECT_FALSE(aeadOpenWithNonce(opened.data(), bad, key.data(), nonce.data(), ad)) << at;
    }
    auto badAd = ad;
    badAd[0] ^= 1;
    EXPECT_FALSE(aeadOpenWithNonce(opened.data(), sealed, key.data(), nonce.data(), badAd));
}

TEST_F(CryptoTest, CounterNonceIsZeroWordThenLittleEndianCounter) {
    const auto key = fromHex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
    const Bytes plain = text("counter nonce");
    std::vector<std::uint8_t> a(plain.size() + kTagLen), b(plain.size() + kTagLen);
    ASSERT_TRUE(aeadSeal(a.data(), plain, key.data(), 0x0102030405060708ull, Bytes()));
    ASSERT_TRUE(aeadSealWithNonce(b.data(), plain, key.data(), fromHex("000000000807060504030201").data(), Bytes()));
    EXPECT_EQ(a, b);

    // The per-key transport cipher gives the same bytes in place.
    TransportCipher cipher;
    ASSERT_TRUE(cipher.setKey(key.data()));
    std::vector<std::uint8_t> inPlace(plain.begin(), plain.end());
    inPlace.resize(plain.size() + kTagLen);
    ASSERT_TRUE(cipher.seal(0x0102030405060708ull, inPlace.data(), plain.size(), inPlace.data() + plain.size()));
    EXPECT_EQ(inPlace, a);
    ASSERT_TRUE(cipher.open(0x0102030405060708ull, inPlace.data(), plain.size(), inPlace.data() + plain.size()));
    EXPECT_EQ(std::string(inPlace.begin(), inPlace.begin() + plain.size()), "counter nonce");
    EXPECT_FALSE(cipher.open(7, a.data(), plain.size(), a.data() + plain.size()));

    // Sealing from a separate buffer with zero padding after the data gives
    // the same datagram as padding first and sealing in place.
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{13}, std::size_t{64}, std::size_t{100}}) {
        for (std::size_t padding : {std::size_t{0}, std::size_t{3}, std::size_t{15}, std::size_t{80}}) {
            std::vector<std::uint8_t> data(size, 0x5c);
            std::vector<std::uint8_t> padded(data);
            padded.resize(size + padding + kTagLen, 0);
            ASSERT_TRUE(cipher.seal(9, padded.data(), size + padding, padded.data() + size + padding));
            std::vector<std::uint8_t> direct(size + padding + kTagLen, 0xee);
            ASSERT_TRUE(cipher.sealFrom(9, data.data(), size, padding, direct.data()));
            EXPECT_EQ(direct, padded) << size << "+" << padding;
        }
    }
}

TEST_F(CryptoTest, Blake2sVectors) {
    std::uint8_t out[32];
    hash(out, {text("abc")});  // RFC 7693 appendix B
    EXPECT_EQ(toHex(out, 32), "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
    hash(out, {text("a"), text(""), text("bc")});  // parts concatenate
    EXPECT_EQ(toHex(out, 32), "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
}

TEST_F(CryptoTest, KeyedBlake2sVectors) {
    // blake2s-kat.txt of the BLAKE2 reference: key 00..1f, inputs of length 0,
    // 1 and 255 (00 01 02 ...). The 128-bit MAC values were computed with
    // Python's hashlib.blake2s(digest_size=16, key=...).
    std::vector<std::uint8_t> key(32), input(256);
    for (int i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(i);
    for (int i = 0; i < 256; ++i) input[i] = static_cast<std::uint8_t>(i);

    gcry_md_hd_t h = nullptr;
    auto keyed256 = [&](std::size_t length) {
        EXPECT_EQ(gcry_md_open(&h, GCRY_MD_BLAKE2S_256, 0), 0u);
        EXPECT_EQ(gcry_md_setkey(h, key.data(), key.size()), 0u);
        gcry_md_write(h, input.data(), length);
        std::string r = toHex(gcry_md_read(h, GCRY_MD_BLAKE2S_256), 32);
        gcry_md_close(h);
        return r;
    };
    EXPECT_EQ(keyed256(0), "48a8997da407876b3d79c0d92325ad3b89cbb754d86ab71aee047ad345fd2c49");
    EXPECT_EQ(keyed256(1), "40d15fee7c328830166ac3f918650f807e7e01e177258cdc0a39b11f598066f1");
    EXPECT_EQ(keyed256(255), "3fb735061abc519dfe979e54c1ee5bfad0a9d858b3315bad34bde999efd724dd");

    std::uint8_t m[16];
    mac(m, key, {text("The quick brown fox")});
    EXPECT_EQ(toHex(m, 16), "620aec2189126dfadcb054f2c489ea77");
    mac(m, Bytes(key.data(), 16), {Bytes(input.data(), 64)});
    EXPECT_EQ(toHex(m, 16), "dd55c51c98f8ab96ed272882941f0b6a");
}

TEST_F(CryptoTest, HmacAndKdfMatchAnIndependentImplementation) {
    // Expected values from Python's hmac module over hashlib.blake2s.
    std::vector<std::uint8_t> key(32);
    for (int i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(i);
    std::uint8_t out[32];
    hmac(out, key, {text("Wire"), text("Guard")});
    EXPECT_EQ(toHex(out, 32), "5415924543576b3f5ee867c94e1aab70586d33b32fae3fccd2c635b3e1d7198d");

    std::uint8_t t1[32], t2[32], t3[32];
    kdf(initialChainingKey(), key, t1, t2, t3);
    EXPECT_EQ(toHex(t1, 32), "6ff66e10ab4a55ac8144a867fcd9f8ee64d4bd6239223338cb3437cf085ab031");
    EXPECT_EQ(toHex(t2, 32), "203b22d63d63e35cebb9e40210cf8c1d7f90879428a4c766cda9ef34bb299398");
    EXPECT_EQ(toHex(t3, 32), "35a7b2fc3e4f59db341dbe588e3b75897980c463d5bbb855f8ed8134ff40133a");
    std::uint8_t only1[32];
    kdf(initialChainingKey(), key, only1);
    EXPECT_EQ(toHex(only1, 32), toHex(t1, 32));
}

TEST_F(CryptoTest, InitialChainingKeyAndHash) {
    // Ci = HASH(construction), Hi = HASH(Ci || identifier). The same values
    // come out of Python's hashlib.blake2s and are the constants other
    // implementations ship (boringtun's INITIAL_CHAIN_KEY / _HASH).
    EXPECT_EQ(toHex(initialChainingKey(), 32), "60e26daef327efc02ec335e2a025d2d016eb4206f87277f52d38d1988b78cd36");
    EXPECT_EQ(toHex(initialHash(), 32), "2211b361081ac566691243db458ad5322d9c6c662293e8b70ee19c65ba079ef3");
}

TEST_F(CryptoTest, HChaCha20DraftSection221) {
    const auto key = fromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    const auto nonce = fromHex("000000090000004a0000000031415927");
    std::uint8_t out[32];
    ASSERT_TRUE(hchacha20(out, key.data(), nonce.data()));
    EXPECT_EQ(toHex(out, 32), "82413b4227b27bfed30e42508a877d73a0f9e4d58a74a853c12ec41326d3ecdc");
}

TEST_F(CryptoTest, XChaCha20Poly1305DraftA31) {
    const auto key = fromHex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
    const auto nonce = fromHex("404142434445464748494a4b4c4d4e4f5051525354555657");
    const auto ad = fromHex("50515253c0c1c2c3c4c5c6c7");
    const std::string expected =
        "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4eda7e39"
        "ae64c6708c54c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff9"
        "21f9664c97637da9768812f615c68b13b52e"
        "c0875924c1c7987947deafd8780acf49";
    const Bytes plain = text(kSunscreen);
    std::vector<std::uint8_t> sealed(plain.size() + kTagLen);
    ASSERT_TRUE(xaeadSeal(sealed.data(), plain, key.data(), nonce.data(), ad));
    EXPECT_EQ(toHex(sealed), expected);
    std::vector<std::uint8_t> opened(plain.size());
    ASSERT_TRUE(xaeadOpen(opened.data(), sealed, key.data(), nonce.data(), ad));
    EXPECT_EQ(std::string(opened.begin(), opened.end()), kSunscreen);
    auto badNonce = nonce;
    badNonce[23] ^= 1;  // the part that is not folded into the subkey
    EXPECT_FALSE(xaeadOpen(opened.data(), sealed, key.data(), badNonce.data(), ad));
}

TEST_F(CryptoTest, ConstantTimeCompare) {
    const std::uint8_t a[4] = {1, 2, 3, 4}, b[4] = {1, 2, 3, 5};
    EXPECT_TRUE(constantTimeEqual(a, a, 4));
    EXPECT_FALSE(constantTimeEqual(a, b, 4));
    EXPECT_TRUE(constantTimeEqual(a, b, 3));
}

}  // namespace
}  // namespace orvo::wg
