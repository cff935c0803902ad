// The engine's cryptographic primitives over libgcrypt: X25519, BLAKE2s
// (hash, keyed MAC, HMAC and the protocol's HKDF), ChaCha20-Poly1305 and
// XChaCha20-Poly1305, constant-time comparison and random bytes.
//
// libgcrypt 1.10 has no XChaCha20 and silently ignores a 24-byte nonce, so
// HChaCha20 is derived here from one ChaCha20 keystream block; no cipher is
// written by hand.
#pragma once

#include <gcrypt.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

#include "core/error.h"

namespace orvo::wg {

inline constexpr std::size_t kKeyLen = 32;
inline constexpr std::size_t kHashLen = 32;
inline constexpr std::size_t kTagLen = 16;
inline constexpr std::size_t kMacLen = 16;
inline constexpr std::size_t kXNonceLen = 24;

using Bytes = std::span<const std::uint8_t>;
using PublicKey = std::array<std::uint8_t, kKeyLen>;

// Compares two buffers in time that depends only on their length.
bool constantTimeEqual(const std::uint8_t* a, const std::uint8_t* b, std::size_t size) noexcept;
bool isAllZero(const std::uint8_t* data, std::size_t size) noexcept;

// Curve25519 private keys keep bit pattern 01xxxxxx...xxxxx000.
void clampPrivateKey(std::uint8_t key[kKeyLen]) noexcept;

// X25519(scalar, point). False on a library failure or an all-zero result
// (a low-order point): the caller must treat both as a failed handshake.
bool x25519(std::uint8_t out[kKeyLen], const std::uint8_t scalar[kKeyLen],
            const std::uint8_t point[kKeyLen]) noexcept;
// The public key of a private key (X25519 with the base point 9).
bool x25519Public(std::uint8_t out[kKeyLen], const std::uint8_t privateKey[kKeyLen]) noexcept;

// BLAKE2s-256 of the concatenated parts.
void hash(std::uint8_t out[kHashLen], std::initializer_list<Bytes> parts) noexcept;
// Keyed BLAKE2s-128 of the concatenated parts (mac1, mac2, cookies).
void mac(std::uint8_t out[kMacLen], Bytes key, std::initializer_list<Bytes> parts) noexcept;
// HMAC-BLAKE2s-256 of the concatenated parts.
void hmac(std::uint8_t out[kHashLen], Bytes key, std::initializer_list<Bytes> parts) noexcept;
// The protocol's HKDF: up to three 32-byte outputs from a chaining key and an
// input; any output pointer may be null (then it and the later ones are not
// produced).
void kdf(const std::uint8_t chainingKey[kHashLen], Bytes input, std::uint8_t* out1,
         std::uint8_t* out2 = nullptr, std::uint8_t* out3 = nullptr) noexcept;

// One-shot ChaCha20-Poly1305 with a 64-bit counter nonce, for handshake
// messages. `out` holds plain.size() + kTagLen (seal) or
// sealed.size() - kTagLen (open) bytes.
bool aeadSeal(std::uint8_t* out, Bytes plain, const std::uint8_t key[kKeyLen], std::uint64_t counter,
              Bytes ad) noexcept;
bool aeadOpen(std::uint8_t* out, Bytes sealed, const std::uint8_t key[kKeyLen], std::uint64_t counter,
              Bytes ad) noexcept;

// The same with a full 96-bit nonce.
bool aeadSealWithNonce(std::uint8_t* out, Bytes plain, const std::uint8_t key[kKeyLen], const std::uint8_t nonce[12],
                       Bytes ad) noexcept;
bool aeadOpenWithNonce(std::uint8_t* out, Bytes sealed, const std::uint8_t key[kKeyLen],
                       const std::uint8_t nonce[12], Bytes ad) noexcept;

// HChaCha20(key, nonce[16]) -> subkey.
bool hchacha20(std::uint8_t out[kKeyLen], const std::uint8_t key[kKeyLen], const std::uint8_t nonce[16]) noexcept;
// XChaCha20-Poly1305 with a 24-byte nonce (cookie replies).
bool xaeadSeal(std::uint8_t* out, Bytes plain, const std::uint8_t key[kKeyLen],
               const std::uint8_t nonce[kXNonceLen], Bytes ad) noexcept;
bool xaeadOpen(std::uint8_t* out, Bytes sealed, const std::uint8_t key[kKeyLen],
               const std::uint8_t nonce[kXNonceLen], Bytes ad) noexcept;

// ChaCha20-Poly1305 for one transport key: the cipher is opened and keyed
// once; each packet only sets its counter nonce and is processed in place.
class TransportCipher {
public:
    TransportCipher() = default;
    TransportCipher(const TransportCipher&) = delete;
    TransportCipher& operator=(const TransportCipher&) = delete;
    TransportCipher(TransportCipher&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
    TransportCipher& operator=(TransportCipher&& other) noexcept;
    ~TransportCipher();

    // Opens the cipher with a key (the library wipes its copy on close).
    bool setKey(const std::uint8_t key[kKeyLen]) noexcept;
    bool valid() const noexcept { return handle_ != nullptr; }
    void close() noexcept;

    // Encrypts data in place and writes the tag.
    bool seal(std::uint64_t counter, std::uint8_t* data, std::size_t size, std::uint8_t tag[kTagLen]) noexcept;
    // Encrypts `size` bytes from `in` and `padding` zero bytes after them
    // into `out` (size + padding bytes, then the tag): the packet is sealed
    // straight into the datagram without a copy first.
    bool sealFrom(std::uint64_t counter, const std::uint8_t* in, std::size_t size, std::size_t padding,
                  std::uint8_t* out) noexcept;
    // Decrypts data in place and checks the tag; false if it does not match
    // (the buffer's contents are then meaningless).
    bool open(std::uint64_t counter, std::uint8_t* data, std::size_t size, const std::uint8_t tag[kTagLen]) noexcept;

private:
    gcry_cipher_hd_t handle_ = nullptr;
};

// Where the engine takes its randomness from: ephemeral keys, indices,
// cookie secrets, nonces and timer jitter. Tests inject their own.
class RandomSource {
public:
    virtual ~RandomSource() = default;
    virtual void fill(std::uint8_t* out, std::size_t size) = 0;
    std::uint32_t nextU32();
    // A value in [0, bound), for timer jitter.
    virtual std::uint32_t uniform(std::uint32_t bound);
};

// libgcrypt's strong random generator.
RandomSource& systemRandom();

}  // namespace orvo::wg
