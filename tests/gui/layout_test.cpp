// The vertical box and the opening size of described windows.
#include "gui/layout.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "gui/widget.h"

namespace orvo::gui {
namespace {

constexpr BoxMetrics kMetrics{.margin = 9, .spacing = 6};

TEST(VerticalBox, PreferredHeightCountsMarginsChildrenAndGaps) {
    const std::vector<int> heights{16, 25, 25, 16, 25};
    EXPECT_EQ(preferredBoxHeight(heights, kMetrics), 9 + 107 + 4 * 6 + 9);
    EXPECT_EQ(preferredBoxHeight({}, kMetrics), 18);
    EXPECT_EQ(preferredBoxHeight(std::vector<int>{20}, kMetrics), 38) << "one child has no gap";
}

TEST(VerticalBox, RoomyClientStacksAtPreferredHeightsWithSpaceLeftBelow) {
    const std::vector<int> heights{16, 25, 25, 16, 25};
    const auto rects = layoutVerticalBox(heights, 300, 200, kMetrics);
    const std::vector<Rect> want{
        {9, 9, 282, 16}, {9, 31, 282, 25}, {9, 62, 282, 25}, {9, 93, 282, 16}, {9, 115, 282, 25},
    };
    EXPECT_EQ(rects, want);
}

TEST(VerticalBox, WidthFollowsTheClientAndNeverGoesNegative) {
    const std::vector<int> heights{10, 10};
    struct Case {
        int clientWidth;
        int childWidth;
    };
    for (const Case c : {Case{400, 382}, Case{150, 132}, Case{18, 0}, Case{5, 0}, Case{0, 0}}) {
        const auto rects = layoutVerticalBox(heights, c.clientWidth, 100, kMetrics);
        for (const Rect& rect : rects) EXPECT_EQ(rect.width, c.childWidth) << "client width " << c.clientWidth;
    }
}

// When the client is too short the gaps shrink first, evenly, the first gaps
// taking the remainder, so that the last child still ends inside.
TEST(VerticalBox, ShortClientShrinksTheSpacingBeforeTheChildren) {
    const std::vector<int> heights{20, 20, 20, 20};
    struct Case {
        int clientHeight;
        std::array<int, 4> tops;
    };
    const Case cases[] = {
        {18 + 80 + 18, {9, 35, 61, 87}},  // exactly the full spacing
        {18 + 80 + 17, {9, 35, 61, 86}},  // one pixel short: 6, 6, 5
        {18 + 80 + 4, {9, 31, 52, 73}},   // 2, 1, 1
        {18 + 80, {9, 29, 49, 69}},       // no room for any gap
        {60, {9, 29, 49, 69}},            // shorter still: the children keep their heights
        {0, {9, 29, 49, 69}},
    };
    for (const Case& c : cases) {
        const auto rects = layoutVerticalBox(heights, 100, c.clientHeight, kMetrics);
        ASSERT_EQ(rects.size(), 4u);
        for (std::size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(rects[i].y, c.tops[i]) << "client height " << c.clientHeight << ", child " << i;
            EXPECT_EQ(rects[i].height, 20);
        }
        if (c.clientHeight >= 18 + 80) {
            EXPECT_LE(rects[3].y + rects[3].height, c.clientHeight - 9);
        }
    }
}

TEST(VerticalBox, NoChildrenAndNegativeHeights) {
    EXPECT_TRUE(layoutVerticalBox({}, 100, 100, kMetrics).empty());
    const auto rects = layoutVerticalBox(std::vector<int>{-5, 10}, 100, 100, kMetrics);
    EXPECT_EQ(rects[0].height, 0);
    EXPECT_EQ(rects[1].y, 9 + 0 + 6);
}

TEST(OpeningSize, GivenSizeIsKeptAndAMissingHeightFitsTheChildren) {
    constexpr std::array widgets{
        Widget{WidgetKind::Label, 1, "a", "A"},
        Widget{WidgetKind::Edit, 2, "b", ""},
        Widget{WidgetKind::PushButton, 3, "c", "C"},
    };
    const int fit = preferredBoxHeight(std::vector<int>{preferredHeight(WidgetKind::Label),
                                                        preferredHeight(WidgetKind::Edit),
                                                        preferredHeight(WidgetKind::PushButton)},
                                       kBoxMetrics);
    struct Case {
        Size minimum;
        Size initial;
        Size want;
    };
    const Case cases[] = {
        {{150, 100}, {300, 200}, {300, 200}},  // as given
        {{150, 100}, {100, 50}, {150, 100}},   // never below the minimum
        {{400, 10}, {400, 0}, {400, fit}},     // fitted to the children
        {{400, 300}, {400, 0}, {400, 300}},    // fitted, but at least the minimum
    };
    for (const Case& c : cases) {
        const WindowDescription window{.title = "t", .minimumSize = c.minimum, .initialSize = c.initial,
                                       .widgets = widgets};
        EXPECT_EQ(openingSize(window), c.want) << c.initial.width << "x" << c.initial.height;
    }
}

}  // namespace
}  // namespace orvo::gui
