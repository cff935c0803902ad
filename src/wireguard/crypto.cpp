/*
 * Implements the primitives declared in crypto.h on top of libgcrypt. Hashes and HMACs hand their
 * parts to the library as a list of buffers, and mac writes them one by one into a keyed handle.
 * The KDF chains HMACs. The one-shot AEAD helpers open, key and close a cipher on every call,
 * while TransportCipher keeps one keyed handle and only resets the nonce per packet.
 * XChaCha20-Poly1305 is built from HChaCha20, which is recovered from a single ChaCha20 keystream
 * block. Random bytes come from libgcrypt's strong generator, and jitter comes from a thread-local
 * splitmix64 stream seeded from it.
 */
#include "wireguard/crypto.h"

#include <cstring>

#include "core/secret.h"
#include "wireguard/secret_array.h"

namespace orvo::wg {
namespace {

constexpr std::size_t kMaxParts = 6;

// Holds kMaxParts parts plus one extra slot, which hmac uses for the key. Each entry points into
// the caller's span, so the parts must outlive the hash call.
struct Buffers {
    gcry_buffer_t items[kMaxParts + 1];
    int count = 0;

    void add(Bytes part) noexcept {
        gcry_buffer_t& b = items[count++];
        b.size = part.size();
        b.off = 0;
        b.len = part.size();
        // The library's buffer type takes a non-const pointer, but hashing only reads the data.
        b.data = const_cast<std::uint8_t*>(part.data());
    }
};

void putLe64(std::uint8_t* out, std::uint64_t v) noexcept {
    for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint32_t getLe32(const std::uint8_t* p) noexcept {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

void putLe32(std::uint8_t* out, std::uint32_t v) noexcept {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The 96-bit nonce of the protocol: 32 zero bits, then the counter little-endian.
void counterNonce(std::uint8_t nonce[12], std::uint64_t counter) noexcept {
    std::memset(nonce, 0, 4);
    putLe64(nonce + 4, counter);
}

// Closes the handle on every early return from the one-shot helpers below.
struct CipherHandle {
    gcry_cipher_hd_t h = nullptr;
    ~CipherHandle() {
        if (h != nullptr) gcry_cipher_close(h);
    }
};

// out needs plain.size() + kTagLen bytes: the ciphertext, then the tag. Empty associated data or
// empty plaintext skips the library call for it.
bool chachaPolySeal(std::uint8_t* out, Bytes plain, const std::uint8_t key[kKeyLen], const std::uint8_t nonce[12],
                    Bytes ad) noexcept {
    CipherHandle c;
    if (gcry_cipher_open(&c.h, GCRY_CIPHER_CHACHA20, GCRY_CIPHER_MODE_POLY1305, 0) != 0) return false;
    if (gcry_cipher_setkey(c.h, key, kKeyLen) != 0) return false;
    if (gcry_cipher_setiv(c.h, nonce, 12) != 0) return false;
    if (!ad.empty() && gcry_cipher_authenticate(c.h, ad.data(), ad.size()) != 0) return false;
    if (!plain.empty() && gcry_cipher_encrypt(c.h, out, plain.size(), plain.data(), plain.size()) != 0) return false;
    return gcry_cipher_gettag(c.h, out + plain.size(), kTagLen) == 0;
}

bool chachaPolyOpen(std::uint8_t* out, Bytes sealed, const std::uint8_t key[kKeyLen], const std::uint8_t nonce[12],
                    Bytes ad) noexcept {
    // Input shorter than a tag cannot be valid. What remains after the tag is the plaintext
    // length.
    if (sealed.size() < kTagLen) return false;
    const std::size_t size = sealed.size() - kTagLen;
    CipherHandle c;
    if (gcry_cipher_open(&c.h, GCRY_CIPHER_CHACHA20, GCRY_CIPHER_MODE_POLY1305, 0) != 0) return false;
    if (gcry_cipher_setkey(c.h, key, kKeyLen) != 0) return false;
    if (gcry_cipher_setiv(c.h, nonce, 12) != 0) return false;
    if (!ad.empty() && gcry_cipher_authenticate(c.h, ad.data(), ad.size()) != 0) return false;
    if (size > 0 && gcry_cipher_decrypt(c.h, out, size, sealed.data(), size) != 0) return false;
    // The plaintext was already written to out, so a tag mismatch wipes it before reporting
    // failure.
    if (gcry_cipher_checktag(c.h, sealed.data() + size, kTagLen) != 0) {
        wipeMemory(out, size);
        return false;
    }
    return true;
}

class GcryptRandom final : public RandomSource {
public:
    void fill(std::uint8_t* out, std::size_t size) override { gcry_randomize(out, size, GCRY_STRONG_RANDOM); }

    // Timer jitter is drawn for nearly every packet sent after one is
    // received; it needs no secrecy, so a fast generator seeded once from
    // the strong one serves it (keys, ephemerals and indices still come from
    // fill()). Drawing it from the strong generator cost 40 % of the network
    // thread in a download.
    std::uint32_t uniform(std::uint32_t bound) override {
        // The state is per thread and seeded from the strong generator on first use. Setting the
        // low bit keeps the seeded state non-zero, so the seeding is not repeated.
        thread_local std::uint64_t state = 0;
        if (state == 0) {
            gcry_randomize(&state, sizeof state, GCRY_STRONG_RANDOM);
            state |= 1;
        }
        state += 0x9E3779B97F4A7C15ull;  // splitmix64
        std::uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        return static_cast<std::uint32_t>(z % bound);
    }
};

}  // namespace

bool constantTimeEqual(const std::uint8_t* a, const std::uint8_t* b, std::size_t size) noexcept {
    // The accumulator is volatile and the loop has no early exit, so every byte is examined
    // whichever ones differ.
    volatile std::uint8_t acc = 0;
    for (std::size_t i = 0; i < size; ++i) acc = acc | static_cast<std::uint8_t>(a[i] ^ b[i]);
    return acc == 0;
}

bool isAllZero(const std::uint8_t* data, std::size_t size) noexcept {
    volatile std::uint8_t acc = 0;
    for (std::size_t i = 0; i < size; ++i) acc = acc | data[i];
    return acc == 0;
}

// Clears the low three bits of the first byte and the top bit of the last byte, and sets bit 6 of
// the last byte. For example, a first byte of 0x07 becomes 0x00, and a last byte of 0x00 becomes
// 0x40.
void clampPrivateKey(std::uint8_t key[kKeyLen]) noexcept {
    key[0] &= 248;
    key[31] = static_cast<std::uint8_t>((key[31] & 127) | 64);
}

bool x25519(std::uint8_t out[kKeyLen], const std::uint8_t scalar[kKeyLen], const std::uint8_t point[kKeyLen]) noexcept {
    // Clamps a copy, so the caller's scalar is unchanged. On a library failure out is zeroed, so
    // no partial result is left behind.
    SecretArray<kKeyLen> clamped;
    clamped.assign(scalar);
    clampPrivateKey(clamped.data());
    if (gcry_ecc_mul_point(GCRY_ECC_CURVE25519, out, clamped.data(), point) != 0) {
        std::memset(out, 0, kKeyLen);
        return false;
    }
    return !isAllZero(out, kKeyLen);
}

bool x25519Public(std::uint8_t out[kKeyLen], const std::uint8_t privateKey[kKeyLen]) noexcept {
    // The little-endian u-coordinate 9: the first byte is 9 and the rest are zero.
    static const std::uint8_t basePoint[kKeyLen] = {9};
    return x25519(out, privateKey, basePoint);
}

// At most kMaxParts parts fit in the buffer list.
void hash(std::uint8_t out[kHashLen], std::initializer_list<Bytes> parts) noexcept {
    Buffers b;
    for (Bytes p : parts) b.add(p);
    gcry_md_hash_buffers(GCRY_MD_BLAKE2S_256, 0, out, b.items, b.count);
}

void mac(std::uint8_t out[kMacLen], Bytes key, std::initializer_list<Bytes> parts) noexcept {
    gcry_md_hd_t h = nullptr;
    // On any library failure out is zeroed rather than left unset.
    if (gcry_md_open(&h, GCRY_MD_BLAKE2S_128, 0) != 0) {
        std::memset(out, 0, kMacLen);
        return;
    }
    if (gcry_md_setkey(h, key.data(), key.size()) != 0) {
        gcry_md_close(h);
        std::memset(out, 0, kMacLen);
        return;
    }
    for (Bytes p : parts) gcry_md_write(h, p.data(), p.size());
    std::memcpy(out, gcry_md_read(h, GCRY_MD_BLAKE2S_128), kMacLen);
    gcry_md_close(h);
}

void hmac(std::uint8_t out[kHashLen], Bytes key, std::initializer_list<Bytes> parts) noexcept {
    Buffers b;
    b.add(key);  // with the HMAC flag the first buffer is the key
    for (Bytes p : parts) b.add(p);
    gcry_md_hash_buffers(GCRY_MD_BLAKE2S_256, GCRY_MD_FLAG_HMAC, out, b.items, b.count);
}

// Extract computes secret = HMAC(chainingKey, input). Expand computes out1 = HMAC(secret, 0x01),
// out2 = HMAC(secret, out1 || 0x02) and out3 = HMAC(secret, out2 || 0x03). t carries the previous
// block, so outputs come in order and a null pointer ends the chain.
void kdf(const std::uint8_t chainingKey[kHashLen], Bytes input, std::uint8_t* out1, std::uint8_t* out2,
         std::uint8_t* out3) noexcept {
    SecretArray<kHashLen> secret;
    SecretArray<kHashLen> t;
    const std::uint8_t one = 1, two = 2, three = 3;
    hmac(secret.data(), Bytes(chainingKey, kHashLen), {input});
    if (out1 == nullptr) return;
    hmac(t.data(), secret.span(), {Bytes(&one, 1)});
    std::memcpy(out1, t.data(), kHashLen);
    if (out2 == nullptr) return;
    hmac(t.data(), secret.span(), {t.span(), Bytes(&two, 1)});
    std::memcpy(out2, t.data(), kHashLen);
    if (out3 == nullptr) return;
    hmac(t.data(), secret.span(), {t.span(), Bytes(&three, 1)});
    std::memcpy(out3, t.data(), kHashLen);
}

bool aeadSeal(std::uint8_t* out, Bytes plain, const std::uint8_t key[kKeyLen], std::uint64_t counter,
              Bytes ad) noexcept {
    std::uint8_t nonce[12];
    counterNonce(nonce, counter);
    return chachaPolySeal(out, plain, key, nonce, ad);
}

bool aeadOpen(std::uint8_t* out, Bytes sealed, const std::uint8_t key[kKeyLen], std::uint64_t counter,
              Bytes ad) noexcept {
    std::uint8_t nonce[12];
    counterNonce(nonce, counter);
    return chachaPolyOpen(out, sealed, key, nonce, ad);
}

bool aeadSealWithNonce(std::uint8_t* out, Bytes plain, const std::uint8_t key[kKeyLen], const std::uint8_t nonce[12],
                       Bytes ad) noexcept {
    return chachaPolySeal(out, plain, key, nonce, ad);
}

bool aeadOpenWithNonce(std::uint8_t* out, Bytes sealed, const std::uint8_t key[kKeyLen],
                       const std::uint8_t nonce[12], Bytes ad) noexcept {
    return chachaPolyOpen(out, sealed, key, nonce, ad);
}

bool hchacha20(std::uint8_t out[kKeyLen], const std::uint8_t key[kKeyLen], const std::uint8_t nonce[16]) noexcept {
    // One ChaCha20 block with the 16 nonce bytes as words 12..15 is the
    // HChaCha20 state after its 20 rounds plus the initial state; subtracting
    // the known initial words 0..3 (constants) and 12..15 (nonce) leaves
    // exactly the HChaCha20 output words.
    static const std::uint32_t sigma[4] = {0x61707865u, 0x3320646eu, 0x79622d32u, 0x6b206574u};
    CipherHandle c;
    if (gcry_cipher_open(&c.h, GCRY_CIPHER_CHACHA20, GCRY_CIPHER_MODE_STREAM, 0) != 0) return false;
    if (gcry_cipher_setkey(c.h, key, kKeyLen) != 0) return false;
    if (gcry_cipher_setiv(c.h, nonce, 16) != 0) return false;
    // Using gcrypt's null-input form encrypts the block in place. The 16-byte IV fills state words
    // 12..15.
    SecretArray<64> block;
    if (gcry_cipher_encrypt(c.h, block.data(), 64, nullptr, 0) != 0) return false;
    // Words 0..3 and 12..15, minus their initial values, form the subkey. The first half of out
    // comes from the sigma words and the second half from the nonce words.
    for (int i = 0; i < 4; ++i) {
        putLe32(out + 4 * i, getLe32(block.data() + 4 * i) - sigma[i]);
        putLe32(out + 16 + 4 * i, getLe32(block.data() + 48 + 4 * i) - getLe32(nonce + 4 * i));
    }
    return true;
}

bool xaeadSeal(std::uint8_t* out, Bytes plain, const std::uint8_t key[kKeyLen], const std::uint8_t nonce[kXNonceLen],
               Bytes ad) noexcept {
    // The first 16 nonce bytes derive the subkey. The last 8 bytes follow four zero bytes in the
    // 12-byte ChaCha20 nonce.
    SecretArray<kKeyLen> subkey;
    if (!hchacha20(subkey.data(), key, nonce)) return false;
    std::uint8_t shortNonce[12] = {};
    std::memcpy(shortNonce + 4, nonce + 16, 8);
    return chachaPolySeal(out, plain, subkey.data(), shortNonce, ad);
}

bool xaeadOpen(std::uint8_t* out, Bytes sealed, const std::uint8_t key[kKeyLen], const std::uint8_t nonce[kXNonceLen],
               Bytes ad) noexcept {
    SecretArray<kKeyLen> subkey;
    if (!hchacha20(subkey.data(), key, nonce)) return false;
    std::uint8_t shortNonce[12] = {};
    std::memcpy(shortNonce + 4, nonce + 16, 8);
    return chachaPolyOpen(out, sealed, subkey.data(), shortNonce, ad);
}

// Closes any handle this object holds before taking over the other's. Moving onto itself changes
// nothing.
TransportCipher& TransportCipher::operator=(TransportCipher&& other) noexcept {
    if (this != &other) {
        close();
        handle_ = other.handle_;
        other.handle_ = nullptr;
    }
    return *this;
}

TransportCipher::~TransportCipher() { close(); }

void TransportCipher::close() noexcept {
    if (handle_ != nullptr) {
        gcry_cipher_close(handle_);
        handle_ = nullptr;
    }
}

// Closing first lets one object be rekeyed. If keying fails the handle is closed, so valid()
// reports false.
bool TransportCipher::setKey(const std::uint8_t key[kKeyLen]) noexcept {
    close();
    if (gcry_cipher_open(&handle_, GCRY_CIPHER_CHACHA20, GCRY_CIPHER_MODE_POLY1305, 0) != 0) {
        handle_ = nullptr;
        return false;
    }
    if (gcry_cipher_setkey(handle_, key, kKeyLen) != 0) {
        close();
        return false;
    }
    return true;
}

// Requires a successful setKey. Setting the IV for each packet restarts both the keystream and the
// Poly1305 state, so one handle serves many packets. No associated data is authenticated.
bool TransportCipher::seal(std::uint64_t counter, std::uint8_t* data, std::size_t size,
                           std::uint8_t tag[kTagLen]) noexcept {
    std::uint8_t nonce[12];
    counterNonce(nonce, counter);
    if (gcry_cipher_setiv(handle_, nonce, sizeof nonce) != 0) return false;
    if (size > 0 && gcry_cipher_encrypt(handle_, data, size, nullptr, 0) != 0) return false;
    return gcry_cipher_gettag(handle_, tag, kTagLen) == 0;
}

bool TransportCipher::sealFrom(std::uint64_t counter, const std::uint8_t* in, std::size_t size, std::size_t padding,
                               std::uint8_t* out) noexcept {
    static const std::uint8_t zeros[64] = {};
    std::uint8_t nonce[12];
    counterNonce(nonce, counter);
    if (gcry_cipher_setiv(handle_, nonce, sizeof nonce) != 0) return false;
    if (size > 0 && gcry_cipher_encrypt(handle_, out, size, in, size) != 0) return false;
    // Padding zeros are fed from a 64-byte zero buffer in chunks; for example, 100 bytes go in as
    // 64 then 36. They continue the same keystream and tag.
    for (std::size_t done = 0; done < padding;) {
        const std::size_t chunk = padding - done < sizeof zeros ? padding - done : sizeof zeros;
        if (gcry_cipher_encrypt(handle_, out + size + done, chunk, zeros, chunk) != 0) return false;
        done += chunk;
    }
    return gcry_cipher_gettag(handle_, out + size + padding, kTagLen) == 0;
}

// Decrypts before checking the tag, so when the check fails data already holds the decrypted
// bytes.
bool TransportCipher::open(std::uint64_t counter, std::uint8_t* data, std::size_t size,
                           const std::uint8_t tag[kTagLen]) noexcept {
    std::uint8_t nonce[12];
    counterNonce(nonce, counter);
    if (gcry_cipher_setiv(handle_, nonce, sizeof nonce) != 0) return false;
    if (size > 0 && gcry_cipher_decrypt(handle_, data, size, nullptr, 0) != 0) return false;
    return gcry_cipher_checktag(handle_, tag, kTagLen) == 0;
}

// Four random bytes, read little-endian.
std::uint32_t RandomSource::nextU32() {
    std::uint8_t b[4];
    fill(b, sizeof b);
    return getLe32(b);
}

std::uint32_t RandomSource::uniform(std::uint32_t bound) {
    // Rejection sampling keeps the distribution flat.
    const std::uint32_t limit = ~std::uint32_t{0} - (~std::uint32_t{0} % bound);
    while (true) {
        const std::uint32_t v = nextU32();
        if (v < limit) return v % bound;
    }
}

RandomSource& systemRandom() {
    // Created on the first call; every caller shares this one instance.
    static GcryptRandom instance;
    return instance;
}

}  // namespace orvo::wg
