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

    // The spacing the height allows: the full one, or what is left after the
    // children, shared out evenly (the first gaps take the remainder).
    int room = clientHeight - 2 * metrics.margin - sumOf(heights);
    int spacing = metrics.spacing;
    int extra = 0;
    if (gaps > 0 && room < gaps * metrics.spacing) {
        room = std::max(room, 0);
        spacing = room / gaps;
        extra = room % gaps;
    }

    int y = metrics.margin;
    for (std::size_t i = 0; i < heights.size(); ++i) {
        const int height = std::max(heights[i], 0);
        rects.push_back(Rect{metrics.margin, y, width, height});
        y += height + spacing + (static_cast<int>(i) < extra ? 1 : 0);
    }
    return rects;
}

}  // namespace orvo::gui
