// Storage for keys and passwords: the bytes are wiped when the buffer is
// destroyed, cleared or reassigned, so no copy of a secret outlives its use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvo {

// Overwrites memory in a way the optimizer may not remove.
void wipeMemory(void* data, std::size_t size) noexcept;

// A byte buffer of fixed capacity that wipes itself.
class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(std::size_t size);
    SecretBytes(const std::uint8_t* data, std::size_t size);
    SecretBytes(const SecretBytes& other);
    SecretBytes(SecretBytes&& other) noexcept;
    SecretBytes& operator=(const SecretBytes& other);
    SecretBytes& operator=(SecretBytes&& other) noexcept;
    ~SecretBytes();

    std::uint8_t* data() noexcept { return bytes_.data(); }
    const std::uint8_t* data() const noexcept { return bytes_.data(); }
    std::size_t size() const noexcept { return bytes_.size(); }
    bool empty() const noexcept { return bytes_.empty(); }
    std::span<std::uint8_t> span() noexcept { return bytes_; }
    std::span<const std::uint8_t> span() const noexcept { return bytes_; }
    std::uint8_t& operator[](std::size_t i) noexcept { return bytes_[i]; }
    std::uint8_t operator[](std::size_t i) const noexcept { return bytes_[i]; }

    // Wipes the contents and leaves an empty buffer.
    void clear() noexcept;

private:
    std::vector<std::uint8_t> bytes_;
};

// A text secret (a password, a base64 key) that wipes itself.
class SecretString {
public:
    SecretString() = default;
    explicit SecretString(std::string_view text);
    // `size` characters of `fill`, to be written in place through data().
    SecretString(std::size_t size, char fill);
    SecretString(const SecretString& other);
    SecretString(SecretString&& other) noexcept;
    SecretString& operator=(const SecretString& other);
    SecretString& operator=(SecretString&& other) noexcept;
    ~SecretString();

    std::string_view view() const noexcept { return text_; }
    char* data() noexcept { return text_.data(); }
    const char* c_str() const noexcept { return text_.c_str(); }
    std::size_t size() const noexcept { return text_.size(); }
    bool empty() const noexcept { return text_.empty(); }
    void clear() noexcept;

private:
    std::string text_;
};

// The pieces joined into one wiped buffer of exactly their total size, so no
// growing string leaves a partial copy behind.
SecretString joinSecret(std::initializer_list<std::string_view> pieces);

}  // namespace orvo
