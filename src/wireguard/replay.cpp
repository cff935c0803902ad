/*
 * The replay window keeps counters shifted up by one, so a greatest_ of 0 means none seen yet.
 * Counter c then maps to bit c mod 64 of block (c / 64) mod kBlocks. wouldAccept only reads the
 * window. accept slides it forward, clearing the blocks it passes over, then sets the bit and
 * reports whether that bit was new.
 */
#include "wireguard/replay.h"

#include <algorithm>

namespace orvo::wg {

bool ReplayWindow::wouldAccept(std::uint64_t counter) const noexcept {
    if (greatest_ >= kRejectAfterMessages + 1 || counter >= kRejectAfterMessages) return false;
    const std::uint64_t c = counter + 1;  // 0 means "nothing seen"
    // Counters too far behind are refused. For example, with greatest_ 10000 and c 1000, 8128 +
    // 1000 is below 10000, so c is refused.
    if (kWindowSize + c < greatest_) return false;
    if (c > greatest_) return true;
    const std::uint64_t block = (c / kBlockBits) & (kBlocks - 1);
    return (blocks_[block] & (std::uint64_t{1} << (c & (kBlockBits - 1)))) == 0;
}

bool ReplayWindow::accept(std::uint64_t counter) noexcept {
    if (greatest_ >= kRejectAfterMessages + 1 || counter >= kRejectAfterMessages) return false;
    const std::uint64_t c = counter + 1;
    if (kWindowSize + c < greatest_) return false;
    std::uint64_t index = c / kBlockBits;
    if (c > greatest_) {
        // Clear the blocks the window slides over (at most the whole ring).
        const std::uint64_t current = greatest_ / kBlockBits;
        // This counts the blocks between the old top and the new one, capped at the ring size.
        const std::uint64_t top = std::min<std::uint64_t>(index - current, kBlocks);
        for (std::uint64_t i = 1; i <= top; ++i) blocks_[(i + current) & (kBlocks - 1)] = 0;
        greatest_ = c;
    }
    index &= kBlocks - 1;
    const std::uint64_t bit = std::uint64_t{1} << (c & (kBlockBits - 1));
    const bool fresh = (blocks_[index] & bit) == 0;
    blocks_[index] |= bit;
    return fresh;
}

}  // namespace orvo::wg
