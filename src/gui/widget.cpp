/*
 * Works out a window's opening client size from its description, never below the minimum.
 */
#include "gui/widget.h"

#include <algorithm>
#include <vector>

namespace orvo::gui {

Size openingSize(const WindowDescription& window) {
    Size size = window.initialSize;
    // A zero height fits the children: a label, an edit and a button give 2*9 + 16+22+25 + 2*6 =
    // 93.
    if (size.height == 0) {
        std::vector<int> heights;
        for (const Widget& widget : window.widgets) heights.push_back(preferredHeight(widget.kind));
        size.height = preferredBoxHeight(heights, kBoxMetrics);
    }
    size.width = std::max(size.width, window.minimumSize.width);
    size.height = std::max(size.height, window.minimumSize.height);
    return size;
}

}  // namespace orvo::gui
