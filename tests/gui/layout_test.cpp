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
// taking the remainder; then the children, in proportion. The last child
// always ends inside the bottom margin.
TEST(VerticalBox, ShortClientShrinksTheSpacingThenTheChildren) {
    const std::vector<int> heights{20, 20, 20, 20};
    struct Case {
        int clientHeight;
        std::array<int, 4> tops;
        std::array<int, 4> heights;
    };
    const Case cases[] = {
        {18 + 80 + 18, {9, 35, 61, 87}, {20, 20, 20, 20}},  // exactly the full spacing
        {18 + 80 + 17, {9, 35, 61, 86}, {20, 20, 20, 20}},  // one pixel short: 6, 6, 5
        {18 + 80 + 4, {9, 31, 52, 73}, {20, 20, 20, 20}},   // 2, 1, 1
        {18 + 80, {9, 29, 49, 69}, {20, 20, 20, 20}},       // no room for any gap
        {18 + 60, {9, 24, 39, 54}, {15, 15, 15, 15}},       // the children give up a quarter each
        {18 + 62, {9, 25, 41, 56}, {16, 16, 15, 15}},       // the first ones keep the remainder
        {10, {9, 9, 9, 9}, {0, 0, 0, 0}},                   // not even the margins fit
    };
    for (const Case& c : cases) {
        const auto rects = layoutVerticalBox(heights, 100, c.clientHeight, kMetrics);
        ASSERT_EQ(rects.size(), 4u);
        for (std::size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(rects[i].y, c.tops[i]) << "client height " << c.clientHeight << ", child " << i;
            EXPECT_EQ(rects[i].height, c.heights[i]) << "client height " << c.clientHeight << ", child " << i;
        }
        if (c.clientHeight >= 18) {
            EXPECT_LE(rects[3].y + rects[3].height, c.clientHeight - 9);
        }
    }
}

// The main window at its minimum client size of 150 x 100: every child is
// inside, in order, without overlap.
TEST(VerticalBox, MainWindowChildrenFitItsMinimumSize) {
    const std::vector<int> heights{16, 25, 25, 16, 25};
    const auto rects = layoutVerticalBox(heights, 150, 100, kMetrics);
    int bottom = 9;
    for (const Rect& rect : rects) {
        EXPECT_GE(rect.y, bottom);
        EXPECT_GT(rect.height, 10);
        bottom = rect.y + rect.height;
    }
    EXPECT_EQ(bottom, 91);
}

TEST(VerticalBox, NoChildrenAndNegativeHeights) {
    EXPECT_TRUE(layoutVerticalBox({}, 100, 100, kMetrics).empty());
    const auto rects = layoutVerticalBox(std::vector<int>{-5, 10}, 100, 100, kMetrics);
    ASSERT_EQ(rects.size(), 2u);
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
