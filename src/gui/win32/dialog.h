// A modal dialog: a window built from its description and run in a nested
// message loop until one of its buttons or its frame ends it.
#pragma once

#include <functional>
#include <string_view>

#include "gui/widget.h"
#include "gui/win32/window.h"

namespace orvo::gui {

struct DialogSteps {
    // Fills the children before the window shows.
    std::function<void(Window& dialog)> opened;
    // A push button was pressed; true ends the dialog.
    std::function<bool(Window& dialog, int id)> clicked;
    // Runs once the loop has ended, however it ended, while the window still
    // stands.
    std::function<void(Window& dialog)> ended;
};

// Opens the dialog (without an owner) and runs its loop until a click ends
// it, the frame (or Esc, where the description allows it) closes it, or the
// application quits. A window that cannot be made prints one line,
// `failurePrefix` followed by the reason, and the steps do not run.
//
// One dialog at a time: each runs a loop nested in the one that opened it,
// and a dialog opened from within another would hold that one open (its end
// waits until the inner loop has returned). While a dialog runs, another call
// brings it to the front and returns false at once, the steps not run; so
// does a window that cannot be made. True when the dialog ran.
bool runDialog(const WindowDescription& description, std::string_view failurePrefix, DialogSteps steps);

// Brings the running dialog to the front; false when none runs.
bool raiseRunningDialog();

}  // namespace orvo::gui
