// Windows described as tables: a title, sizes and the children top to bottom.
// One generic function (gui/win32/window.h) turns a description into a
// window; the description itself has no system types, so front ends and
// tests can read it anywhere.
#pragma once

#include <span>
#include <string_view>

#include "gui/layout.h"

namespace orvo::gui {

enum class WidgetKind {
    Label,         // static text, with an optional text colour
    Edit,          // single-line edit
    PasswordEdit,  // single-line edit whose characters are masked
    DropDownList,  // a list the user picks from (not editable)
    PushButton,
};

struct Widget {
    WidgetKind kind;
    int id;                 // the child's control id, unique in its window
    std::string_view name;  // its role in the program (statusLabel, modeCombo)
    std::string_view text;  // initial text or caption
    std::span<const std::string_view> items = {};  // a drop-down list's items, in order
};

struct Size {
    int width = 0;
    int height = 0;
    bool operator==(const Size&) const = default;
};

struct WindowDescription {
    std::string_view title;
    Size minimumSize;  // client size at 96 DPI
    Size initialSize;  // client size at 96 DPI; a zero height fits the children
    std::span<const Widget> widgets;
    int defaultButton = 0;      // Enter presses it (0: Enter presses the focused button)
    bool escapeCloses = false;  // Esc closes the window as its frame would
};

// Spacing of the vertical box and the children's preferred heights, at 96 DPI.
inline constexpr BoxMetrics kBoxMetrics{.margin = 9, .spacing = 6};

constexpr int preferredHeight(WidgetKind kind) {
    switch (kind) {
    case WidgetKind::Label: return 16;
    case WidgetKind::Edit:
    case WidgetKind::PasswordEdit: return 22;
    case WidgetKind::DropDownList: return 23;
    case WidgetKind::PushButton: return 25;
    }
    return 0;
}

// The client size a window opens with at 96 DPI: the initial size, at least
// the minimum, and tall enough for its children when no height is given.
Size openingSize(const WindowDescription& window);

}  // namespace orvo::gui
