/*
 * Buffers for secret bytes and text that zero their storage before it is freed or reused. Every
 * destructor, assignment and clear goes through clear, which calls wipeMemory on the whole
 * storage. Moves leave the source empty. joinSecret sizes its result first and copies the pieces
 * into it in place.
 */
#include "core/secret.h"

#include <cstring>

namespace orvo {

void wipeMemory(void* data, std::size_t size) noexcept {
    if (data == nullptr || size == 0) return;
    // Writing through a volatile pointer makes each zero store a side effect the compiler must
    // keep.
    volatile unsigned char* p = static_cast<volatile unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) p[i] = 0;
    // Keep the stores from being treated as dead.
    asm volatile("" : : "r"(data) : "memory");
}

SecretBytes::SecretBytes(std::size_t size) : bytes_(size, 0) {}

SecretBytes::SecretBytes(const std::uint8_t* data, std::size_t size) : bytes_(data, data + size) {}

SecretBytes::SecretBytes(const SecretBytes& other) : bytes_(other.bytes_) {}

SecretBytes::SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) {
    other.bytes_.clear();
}

// Wiping first zeroes the old contents before the assignment can free or reuse their storage.
SecretBytes& SecretBytes::operator=(const SecretBytes& other) {
    if (this != &other) {
        clear();
        bytes_ = other.bytes_;
    }
    return *this;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
        clear();
        bytes_ = std::move(other.bytes_);
        other.bytes_.clear();
    }
    return *this;
}

SecretBytes::~SecretBytes() { clear(); }

void SecretBytes::clear() noexcept {
    wipeMemory(bytes_.data(), bytes_.size());
    bytes_.clear();
    // The bytes are already zeroed; shrink_to_fit then asks the vector to give its storage back.
    bytes_.shrink_to_fit();
}

SecretString::SecretString(std::string_view text) : text_(text) {}

SecretString::SecretString(std::size_t size, char fill) : text_(size, fill) {}

SecretString::SecretString(const SecretString& other) : text_(other.text_) {}

SecretString::SecretString(SecretString&& other) noexcept {
    // Copy then wipe the source: a moved std::string may keep its bytes in
    // the small-string buffer of the source object.
    text_.assign(other.text_);
    other.clear();
}

SecretString& SecretString::operator=(const SecretString& other) {
    if (this != &other) {
        clear();
        text_ = other.text_;
    }
    return *this;
}

SecretString& SecretString::operator=(SecretString&& other) noexcept {
    if (this != &other) {
        clear();
        text_.assign(other.text_);
        other.clear();
    }
    return *this;
}

SecretString::~SecretString() { clear(); }

void SecretString::clear() noexcept {
    // Wipes the whole capacity, not just size, so the bytes of an earlier, longer value are zeroed
    // too.
    wipeMemory(text_.data(), text_.capacity());
    text_.clear();
}

SecretString joinSecret(std::initializer_list<std::string_view> pieces) {
    // Summing first lets the result be allocated once: pieces "ab", "" and "cde" give 5 bytes,
    // with out advancing by 2 and then by 3.
    std::size_t size = 0;
    for (std::string_view piece : pieces) size += piece.size();
    SecretString joined(size, '\0');
    char* out = joined.data();
    for (std::string_view piece : pieces) {
        // Skipping empty pieces keeps the data pointer of an empty view, which may be null, out of
        // memcpy.
        if (piece.empty()) continue;
        std::memcpy(out, piece.data(), piece.size());
        out += piece.size();
    }
    return joined;
}

}  // namespace orvo
