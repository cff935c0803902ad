// The receive counter window of one session key (RFC 6479): a ring of 64-bit
// blocks covering the latest counters, so packets that arrive out of order
// within the window are accepted once and everything older or repeated is
// refused. 8192 bits of ring keep a window of 8128 counters, as wireguard-go.
#pragma once

#include <array>
#include <cstdint>

namespace orvo::wg {

inline constexpr std::uint64_t kRejectAfterMessages = ~std::uint64_t{0} - (std::uint64_t{1} << 13);  // 2^64 - 2^13 - 1

class ReplayWindow {
public:
    static constexpr std::uint64_t kRingBits = 8192;
    static constexpr std::uint64_t kBlockBits = 64;
    static constexpr std::uint64_t kWindowSize = kRingBits - kBlockBits;

    // Whether a counter would be accepted now; changes nothing. Used before
    // the (costly) decryption so that stale packets are refused early.
    bool wouldAccept(std::uint64_t counter) const noexcept;

    // Records an authenticated counter; false if it is too old, repeated or
    // past the message limit.
    bool accept(std::uint64_t counter) noexcept;

    // One more than the greatest counter accepted so far (0: none yet).
    std::uint64_t next() const noexcept { return greatest_; }

    void reset() noexcept {
        greatest_ = 0;
        blocks_.fill(0);
    }

private:
    static constexpr std::uint64_t kBlocks = kRingBits / kBlockBits;

    std::uint64_t greatest_ = 0;
    std::array<std::uint64_t, kBlocks> blocks_{};
};

}  // namespace orvo::wg
