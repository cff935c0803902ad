// The receive counter window, edge by edge.
#include "wireguard/replay.h"

#include <gtest/gtest.h>

#include <vector>

namespace orvo::wg {
namespace {

// The cases are written in terms of the window size, so they keep testing its boundaries whatever
// that size is.
constexpr std::uint64_t W = ReplayWindow::kWindowSize;

// One counter offered to the window and whether it must be taken.
struct Step {
    std::uint64_t counter;
    bool accepted;
};

struct ReplayCase {
    const char* name;
    std::vector<Step> steps;
};

TEST(ReplayWindow, Sequences) {
    // Worked bounds: after W+1, counter 1 is exactly W behind and is taken, while 0, W+1 behind,
    // is refused; after 10000, 10000-W is the oldest counter still accepted.
    const ReplayCase cases[] = {
        {"in order", {{0, true}, {1, true}, {2, true}, {3, true}}},
        {"duplicate", {{0, true}, {0, false}, {1, true}, {1, false}, {0, false}}},
        {"out of order within the window", {{5, true}, {2, true}, {4, true}, {3, true}, {1, true}, {0, true}, {3, false}}},
        {"a gap is filled later", {{0, true}, {100, true}, {50, true}, {50, false}, {99, true}}},
        {"oldest counter still inside the window", {{W, true}, {0, true}, {0, false}}},
        {"just outside the window", {{W + 1, true}, {0, false}, {1, true}}},
        {"too old", {{10000, true}, {10000 - W - 1, false}, {10000 - W, true}}},
        {"window slides by more than its size", {{1, true}, {2, true}, {3 * W, true}, {1, false}, {2, false}, {3 * W - 1, true}, {3 * W, false}}},
        {"slide by exactly one ring clears old bits", {{64, true}, {64 + 8192, true}, {64 + 8192, false}, {8192 + 65, true}}},
        {"counters across block boundaries", {{63, true}, {64, true}, {65, true}, {127, true}, {128, true}, {64, false}}},
        {"the message limit", {{kRejectAfterMessages - 1, true}, {kRejectAfterMessages, false}, {~std::uint64_t{0}, false}}},
    };
    // A fresh window per case, starting with nothing seen.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReplayWindow window;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const Step& s = c.steps[i];
            EXPECT_EQ(window.wouldAccept(s.counter), s.accepted) << "step " << i << " counter " << s.counter;
            // wouldAccept runs first with the same expectation, so the query must agree with
            // accept and must not mark the counter seen, or this accept would report a duplicate.
            EXPECT_EQ(window.accept(s.counter), s.accepted) << "step " << i << " counter " << s.counter;
        }
    }
}

TEST(ReplayWindow, EveryCounterOfALongShuffledRunOnce) {
    // Packets arrive in blocks reversed (reordering up to 1000 apart): each is
    // taken exactly once, and the second time never.
    ReplayWindow window;
    // Blocks of 1000 counters, each fed highest first; 50 blocks cover 0 to 49999.
    for (std::uint64_t block = 0; block < 50; ++block) {
        for (std::uint64_t i = 1000; i-- > 0;) EXPECT_TRUE(window.accept(block * 1000 + i));
    }
    // Every counter in the last W below 50000 was already taken, so each replay is refused.
    for (std::uint64_t c = 50000 - W; c < 50000; ++c) EXPECT_FALSE(window.accept(c)) << c;
    // Here next() is 50000, one past the highest counter accepted, 49999.
    EXPECT_EQ(window.next(), 50000u);
}

// Only a lower bound is fixed, so the window can grow without breaking the cases above.
TEST(ReplayWindow, WindowIsAtLeast2048) { EXPECT_GE(ReplayWindow::kWindowSize, 2048u); }

}  // namespace
}  // namespace orvo::wg
