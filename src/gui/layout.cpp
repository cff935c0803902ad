#include "gui/layout.h"

#include <algorithm>
#include <numeric>

namespace orvo::gui {
namespace {

int sumOf(std::span<const int> heights) {
    return std::accumulate(heights.begin(), heights.end(), 0,
                           [](int total, int height) { return total + std::max(height, 0); });
}

int gapsOf(std::span<const int> heights) { return heights.empty() ? 0 : static_cast<int>(heights.size()) - 1; }

}  // namespace

int preferredBoxHeight(std::span<const int> heights, BoxMetrics metrics) {
    return 2 * metrics.margin + sumOf(heights) + gapsOf(heights) * metrics.spacing;
}

std::vector<Rect> layoutVerticalBox(std::span<const int> heights, int clientWidth, int clientHeight,
                                    BoxMetrics metrics) {
    std::vector<Rect> rects;
    rects.reserve(heights.size());
    const int width = std::max(clientWidth - 2 * metrics.margin, 0);
    const int gaps = gapsOf(heights);
    const int total = sumOf(heights);
    const int room = std::max(clientHeight - 2 * metrics.margin, 0);

    // The spacing the height allows: the full one, or what is left after the
    // children, shared out evenly (the first gaps take the remainder).
    int spacing = metrics.spacing;
    int extraGaps = 0;
    if (gaps > 0 && room - total < gaps * metrics.spacing) {
        const int left = std::max(room - total, 0);
        spacing = left / gaps;
        extraGaps = left % gaps;
    }
    // Without any spacing still too short: every child gives up the same
    // share of its height (the first ones keep the remainder pixels).
    std::vector<int> sized(heights.size());
    int given = 0;
    for (std::size_t i = 0; i < heights.size(); ++i) {
        const int height = std::max(heights[i], 0);
        sized[i] = total > room ? static_cast<int>(static_cast<long long>(height) * room / total) : height;
        given += sized[i];
    }
    for (std::size_t i = 0; total > room && given < room && i < sized.size(); ++i) {
        if (heights[i] > sized[i]) {
            ++sized[i];
            ++given;
        }
    }

    int y = metrics.margin;
    for (std::size_t i = 0; i < sized.size(); ++i) {
        rects.push_back(Rect{metrics.margin, y, width, sized[i]});
        y += sized[i] + spacing + (static_cast<int>(i) < extraGaps ? 1 : 0);
    }
    return rects;
}

}  // namespace orvo::gui
