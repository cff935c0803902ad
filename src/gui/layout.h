// The vertical box: children stacked top to bottom at their preferred
// heights, each as wide as the window's client area less the margins. Pure
// arithmetic on pixels, so that it is the same on every system and can be
// tested without a window.
#pragma once

#include <span>
#include <vector>

namespace orvo::gui {

struct Rect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool operator==(const Rect&) const = default;
};

struct BoxMetrics {
    int margin = 0;   // around the children, on all four sides
    int spacing = 0;  // between two neighbouring children
};

// The client height that shows every child at its preferred height with the
// full spacing.
int preferredBoxHeight(std::span<const int> heights, BoxMetrics metrics);

// One rectangle per child, in client coordinates. Children keep their
// preferred heights; space left over stays below the last child. When the
// client area is too short, the spacing shrinks (down to none) first, and
// then the children, in proportion, so that all of them stay inside the
// margins. Sizes never go negative.
std::vector<Rect> layoutVerticalBox(std::span<const int> heights, int clientWidth, int clientHeight,
                                    BoxMetrics metrics);

}  // namespace orvo::gui
