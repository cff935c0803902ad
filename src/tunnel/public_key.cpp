/*
 * Decodes the base64 private key and requires exactly wg::kKeyLen bytes. It then initializes the
 * crypto library and derives the public key with x25519Public, returning it base64-encoded.
 */
#include "tunnel/public_key.h"

#include "core/crypto_init.h"
#include "tunnel/base64_hex.h"
#include "wireguard/crypto.h"

namespace orvo {

Result<std::string> publicKeyOf(std::string_view privateKeyBase64) {
    auto privateKey = decodeKeyText(privateKeyBase64);
    if (!privateKey) return std::unexpected(privateKey.error());
    if (privateKey->size() != wg::kKeyLen) return fail("a key is 32 bytes, this one " + std::to_string(privateKey->size()));
    if (auto crypto = initCrypto(); !crypto) return std::unexpected(crypto.error());
    wg::PublicKey publicKey{};
    if (!wg::x25519Public(publicKey.data(), privateKey->data())) return fail("no public key for this private key");
    return encodeBase64(publicKey);
}

}  // namespace orvo
